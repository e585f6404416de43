// A fresh directory under /tmp, removed with everything in it at the end of
// its scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `relative` under the directory, as a string.
  std::string Sub(std::string_view relative) const;
  // Writes `content` to `relative`, creating missing directories; returns its path.
  std::string WriteFile(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace testing_support
