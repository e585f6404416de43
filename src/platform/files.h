// File-system helpers for the local content: lexical path joins, whole-file
// reads and replacing writes. Whole-file reads go through the thread's
// open-file cache (open_file_cache.h), which may keep a file open between
// calls; everything else opens, uses and closes its files within one call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace platform {

// Lexical clean of any path, absolute or relative: repeated "/" collapse,
// "." segments go, ".." removes the segment before it (never climbing above
// "/" in an absolute path; kept at the front of a relative one), a trailing
// "/" is dropped. "" becomes ".".
std::string CleanPath(std::string_view path);

// True when CleanPath would return `path` unchanged: "/" alone, or segments
// that are neither empty, "." nor "..", with no "/" at the end.
bool IsCleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The whole file, or on a read error the bytes read so far and the error.
// Opening fails: no data and the open error. Only regular files are read: a
// directory opens but gives `is_directory` and EISDIR, anything else (a
// FIFO, a device) EINVAL, so no read can block.
struct FileData {
  std::string data;
  std::error_code error;
  bool opened = false;
  bool is_directory = false;
};
// With `most`, no more than its first `most` bytes are read (and held).
// Reads through the calling thread's open-file cache when it has one (see
// open_file_cache.h), which gives the same results.
inline constexpr size_t kWholeFile = SIZE_MAX;
FileData ReadWholeFile(const std::string& path, size_t most = kWholeFile);
// The same, never through the cache.
FileData ReadWholeFileDirect(const std::string& path, size_t most = kWholeFile);
// Reserves room for `size` bytes in `data`; false, with `data` emptied, when
// that much memory cannot be had (more than the machine has, or than can be
// allocated now).
bool HoldsRoomFor(std::string& data, size_t size);

// True when `path` names a directory (following symbolic links).
bool IsDirectory(const std::string& path);

// Creates `dir` and its missing ancestors with `mode` (before the umask).
std::error_code MakeDirectories(const std::string& dir, mode_t mode);

// Writes `data` to a new file beside `path` and renames it over `path`, so a
// reader sees the old file or the whole new one, never a mix or a part. The
// new file gets `mode` before the umask. On failure (of the write, the close
// or the rename) `path` is untouched. Where the file system allows, the new
// file has no name until it is whole, so a process that ends in the middle
// of the write leaves nothing behind.
std::error_code ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform
