#include "static/static.h"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include "platform/files.h"
#include "platform/router.h"

namespace static_files {

StaticPaths::StaticPaths() = default;
StaticPaths::~StaticPaths() = default;
StaticPaths::StaticPaths(StaticPaths&& other) noexcept
    : patterns_(std::move(other.patterns_)), serial_(std::exchange(other.serial_, 0)) {}
StaticPaths& StaticPaths::operator=(StaticPaths&& other) noexcept {
  patterns_ = std::move(other.patterns_);
  serial_ = std::exchange(other.serial_, 0);
  return *this;
}

std::pair<StaticPaths, std::string> StaticPaths::Compile(const std::vector<std::string>& patterns) {
  StaticPaths compiled;
  for (const std::string& pattern : patterns) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, options);
    if (!re->ok()) {
      return {StaticPaths(), "static path pattern \"" + pattern + "\": " + re->error()};
    }
    compiled.patterns_.push_back(std::move(re));
  }
  static std::atomic<uint64_t> next_serial{1};
  compiled.serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  return {std::move(compiled), ""};
}

bool StaticPaths::Match(std::string_view path) const {
  for (const auto& re : patterns_) {
    if (RE2::PartialMatch(path, *re)) return true;
  }
  return false;
}

bool StaticPaths::CheckStaticPath(std::string_view path) const {
  // A site's busy paths are few, and each request asks more than once: the
  // last verdicts are kept per worker thread, one per slot by a hash of the
  // path.
  struct Kept {
    uint64_t serial = 0;
    std::string path;
    bool verdict = false;
  };
  constexpr size_t kSlots = 64;
  constexpr size_t kLongestKept = 256;
  if (path.size() > kLongestKept || serial_ == 0) return Match(path);
  thread_local std::array<Kept, kSlots> kept;
  Kept& slot = kept[std::hash<std::string_view>()(path) % kSlots];
  if (slot.serial == serial_ && slot.path == path) return slot.verdict;
  const bool verdict = Match(path);
  slot.serial = serial_;
  slot.path.assign(path);
  slot.verdict = verdict;
  return verdict;
}

StaticFile GetStatic(std::string_view root, std::string_view index, std::string_view path,
                     size_t most) {
  std::string filename = platform::JoinPath(root, platform::CleanAbsolutePath(path));
  // A path ending in "/" names a directory nearly always: try its index
  // first, which saves opening the directory itself. When that fails the
  // general way below gives the same answer it would have given anyway.
  if (path.ends_with('/')) {
    std::string index_file = platform::JoinPath(filename, index);
    platform::FileData file = platform::ReadWholeFile(index_file, most);
    if (file.opened) return {std::move(file.data), std::move(index_file), file.error};
  }
  platform::FileData file = platform::ReadWholeFile(filename, most);
  // A directory that may be entered but not listed cannot be opened, and is
  // served through its index all the same.
  if (file.is_directory || (file.error == std::errc::permission_denied &&
                            platform::IsDirectory(filename))) {
    filename = platform::JoinPath(filename, index);
    file = platform::ReadWholeFile(filename, most);
  }
  if (!file.opened) return {{}, {}, file.error};
  return {std::move(file.data), std::move(filename), file.error};
}

}  // namespace static_files
