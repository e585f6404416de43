// The static file tree: which request paths it may answer, and reading the
// file a path names under the root directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace re2 {
class RE2;
}

namespace static_files {

// The patterns of the paths the static tree may answer, compiled once.
class StaticPaths {
 public:
  // Compiles `patterns` (RE2 syntax). On a pattern that does not compile:
  // an empty set and an error text naming the pattern.
  static std::pair<StaticPaths, std::string> Compile(const std::vector<std::string>& patterns);

  StaticPaths();
  ~StaticPaths();
  StaticPaths(StaticPaths&&) noexcept;
  StaticPaths& operator=(StaticPaths&&) noexcept;

  // True when some pattern matches anywhere in `path` (unanchored search;
  // patterns anchor themselves with "^" and "$").
  bool CheckStaticPath(std::string_view path) const;

 private:
  bool Match(std::string_view path) const;

  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  uint64_t serial_ = 0;  // names this set of patterns in the verdicts kept
};

// The file for a request path under `root`.
//   open fails: no data, empty filename, the open error;
//   read fails part-way: the bytes read so far, the filename, the read error;
//   success: the file's bytes and the name of the file read.
struct StaticFile {
  std::string data;
  std::string filename;
  std::error_code error;
};

// The path is cleaned as an absolute path (so no ".." can climb out) and
// joined under `root`; a directory is served through its `index` file.
// With `most`, no more than the file's first `most` bytes are read.
StaticFile GetStatic(std::string_view root, std::string_view index, std::string_view path,
                     size_t most = platform::kWholeFile);

}  // namespace static_files
