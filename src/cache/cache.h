// The on-disk response cache: bodies of successful backend answers for
// "/static/" paths, one file per decoded request path.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace cache {

// "/aa/bb/<28 hex digits>": the MD5 hex digest of `uri` cut after digits 2
// and 4.
std::string MakeKey(std::string_view uri);

// The cached body for `uri` under `cache_root`.
//   file does not open: no data, empty key, the open error;
//   read fails part-way: the bytes read so far, the key, the read error;
//   success: the whole file, the key, no error.
struct CacheEntry {
  std::string data;
  std::string key;
  std::error_code error;
};
// With `most`, no more than the file's first `most` bytes are read.
CacheEntry GetCache(std::string_view cache_root, std::string_view uri,
                    size_t most = platform::kWholeFile);

// Stores `data` as the body for `uri`. Missing directories are created with
// 0777 and the file with 0666 (before the umask). The file is replaced
// whole, so a concurrent GetCache sees the old body or the new one, never a
// mix.
std::error_code SetCache(std::string_view cache_root, std::string_view uri, std::string_view data);

// True when `path` is under "/static/", the only paths the cache serves and
// stores.
bool IsCacheablePath(std::string_view path);

}  // namespace cache
