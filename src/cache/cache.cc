#include "cache/cache.h"

#include <array>
#include <functional>

#include "platform/files.h"
#include "platform/md5.h"

namespace cache {

namespace {

std::string KeyOf(std::string_view uri) {
  const std::string hex = platform::Md5Hex(uri);
  std::string key;
  key.reserve(hex.size() + 3);
  key.append("/").append(hex, 0, 2).append("/").append(hex, 2, 2).append("/").append(hex, 4);
  return key;
}

}  // namespace

std::string MakeKey(std::string_view uri) {
  // A site's busy paths are few: their keys are kept per worker thread, one
  // per slot by a hash of the path, so most requests hash no MD5.
  struct Kept {
    std::string uri;
    std::string key;
  };
  constexpr size_t kSlots = 256;
  constexpr size_t kLongestKept = 256;
  if (uri.size() > kLongestKept) return KeyOf(uri);
  thread_local std::array<Kept, kSlots> kept;
  Kept& slot = kept[std::hash<std::string_view>()(uri) % kSlots];
  if (slot.key.empty() || slot.uri != uri) slot = {std::string(uri), KeyOf(uri)};
  return slot.key;
}

CacheEntry GetCache(std::string_view cache_root, std::string_view uri, size_t most) {
  std::string key = MakeKey(uri);
  platform::FileData file = platform::ReadWholeFile(platform::JoinPath(cache_root, key), most);
  if (!file.opened) return {{}, {}, file.error};
  return {std::move(file.data), std::move(key), file.error};
}

std::error_code SetCache(std::string_view cache_root, std::string_view uri, std::string_view data) {
  const std::string filename = platform::JoinPath(cache_root, MakeKey(uri));
  // A failure here shows up as the failure of the write below.
  (void)platform::MakeDirectories(filename.substr(0, filename.find_last_of('/')), 0777);
  return platform::ReplaceFile(filename, data, 0666);
}

bool IsCacheablePath(std::string_view path) { return path.starts_with("/static/"); }

}  // namespace cache
