// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at
// the end of its scope.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return !path_.empty(); }
  // Absolute, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Join(std::string_view relative) const;
  // Writes `content` to `relative`, creating missing directories; returns
  // its path.
  std::string WriteFile(std::string_view relative, std::string_view content) const;

 private:
  std::string path_;
};

// The whole content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testing_support
