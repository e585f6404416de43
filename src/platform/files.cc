#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/open_file_cache.h"

namespace platform {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Closes the descriptor on every way out; close errors are ignored.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Closes now, for a caller that must know whether the close failed.
  std::error_code Close() {
    const int closing = fd;
    fd = -1;
    return ::close(closing) == 0 ? std::error_code() : LastError();
  }
};

}  // namespace

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that equals `byte`, and no other bit.
constexpr uint64_t BytesEqual(uint64_t word, uint8_t byte) {
  const uint64_t x = word ^ (kEveryByte * byte);
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

}  // namespace

bool IsCleanPath(std::string_view path) {
  const size_t n = path.size();
  if (n == 0 || (n > 1 && path.back() == '/')) return false;
  if (n == 1 && path[0] == '/') return true;
  const char* p = path.data();
  // A "." at `i` makes the path unclean when it starts a "." or ".." segment.
  auto starts_dot_segment = [p, n](size_t i) {
    if (i > 0 && p[i - 1] != '/') return false;
    if (i + 1 == n || p[i + 1] == '/') return true;
    return p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/');
  };
  // Every path this server opens is checked: eight bytes at a time, for an
  // empty segment (two "/" in a row) and for the dots that may start a "."
  // or ".." segment.
  bool after_slash = false;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const uint64_t slashes = BytesEqual(word, '/');
      if ((slashes & (slashes >> 8)) != 0 || (after_slash && (slashes & 0x80) != 0)) return false;
      after_slash = (slashes >> 63) != 0;
      for (uint64_t dots = BytesEqual(word, '.'); dots != 0; dots &= dots - 1) {
        if (starts_dot_segment(i + static_cast<size_t>(std::countr_zero(dots) / 8))) return false;
      }
    }
  }
  for (; i < n; ++i) {
    const bool slash = p[i] == '/';
    if (slash && after_slash) return false;
    after_slash = slash;
    if (p[i] == '.' && starts_dot_segment(i)) return false;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (IsCleanPath(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);  // a relative path may start above "."
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segments[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  if (!dir.empty() && !name.empty()) {
    // One separator, so that a clean directory and name give a clean result
    // (which cleaning then returns as it is).
    const bool dir_slash = dir.ends_with('/');
    const bool name_slash = name.starts_with('/');
    if (dir_slash && name_slash) {
      name.remove_prefix(1);
    } else if (!dir_slash && !name_slash) {
      joined += '/';
    }
  }
  joined.append(name);
  // Cleaning would drop a "/" at the end (a directory given as "/srv/www/"
  // joined with "/"), and leave the rest as it is when that is clean.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  if (IsCleanPath(joined)) return joined;
  return CleanPath(joined);
}

FileData ReadWholeFile(const std::string& path, size_t most) {
  if (OpenFileCache* cache = ThreadFileCache()) return cache->Read(path, most);
  return ReadWholeFileDirect(path, most);
}

FileData ReadWholeFileDirect(const std::string& path, size_t most) {
  FileData result;
  // The kernel would read a name with a NUL byte as a shorter name.
  if (path.find('\0') != std::string::npos) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    return result;
  }
  // Whatever is found is opened before fstat can refuse it: O_NONBLOCK keeps
  // a FIFO from blocking the worker, O_NOCTTY keeps a terminal from becoming
  // the process's controlling terminal.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    result.error = LastError();
    return result;
  }
  result.opened = true;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    result.error = LastError();
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.is_directory = true;
    result.error = std::make_error_code(std::errc::is_a_directory);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    return result;
  }
  // Read the size fstat gave; a file that grows meanwhile is read as it was
  // then, one that shrinks up to its new end. The room is not zero-filled
  // first: the read writes every byte that is kept. A file larger than the
  // memory that can be had fails like an unreadable one.
  const size_t size = std::min(static_cast<size_t>(st.st_size), most);
  if (!HoldsRoomFor(result.data, size)) {
    result.error = std::make_error_code(std::errc::not_enough_memory);
    return result;
  }
  result.data.resize_and_overwrite(size, [&](char* room, size_t room_size) {
    size_t done = 0;
    while (done < room_size) {
      ssize_t n = ::read(file.fd, room + done, room_size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        result.error = LastError();
        break;
      }
    }
    return done;
  });
  return result;
}

namespace {

// The machine's memory. A file larger than that cannot be held whole: the
// allocation would fail, or, where the kernel overcommits without limit,
// succeed and bring in the OOM killer as it was filled.
size_t MemorySize() {
  static const size_t size = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size)
                                      : SIZE_MAX;
  }();
  return size;
}

}  // namespace

bool HoldsRoomFor(std::string& data, size_t size) {
  if (size <= MemorySize()) {
    try {
      data.reserve(size);
      return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  data = std::string();
  return false;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    return IsDirectory(dir) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return LastError();
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return LastError();
  if (auto ec = MakeDirectories(dir.substr(0, slash), mode)) return ec;
  if (::mkdir(dir.c_str(), mode) == 0 || (errno == EEXIST && IsDirectory(dir))) return {};
  return LastError();
}

namespace {

std::error_code WriteAll(int fd, std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? LastError() : std::make_error_code(std::errc::io_error);
    }
  }
  return {};
}

// Writes `data` to a file without a name in the directory of `path`
// (O_TMPFILE), which the kernel frees should the process end meanwhile, and
// names it `temp` once it is whole. Nothing when the file system makes no
// such files, or the name cannot be given (no /proc): `temp` is then free.
std::optional<std::error_code> WriteUnnamedThenName(const std::string& path,
                                                    const std::string& temp,
                                                    std::string_view data, mode_t mode) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd file(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file.fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return LastError();
  }
  if (std::error_code ec = WriteAll(file.fd, data)) return ec;
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::nullopt;
  }
  // Some file systems (NFS, quotas) report a failed write only when the
  // file is closed: such a file is not put in place.
  if (std::error_code ec = file.Close()) {
    ::unlink(temp.c_str());
    return ec;
  }
  return std::error_code();
}

// The same under the name `temp` from the start.
std::error_code WriteNamed(const std::string& temp, std::string_view data, mode_t mode) {
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.fd < 0) return LastError();
  std::error_code ec = WriteAll(file.fd, data);
  if (std::error_code close_ec = file.Close(); !ec) ec = close_ec;
  if (ec) ::unlink(temp.c_str());
  return ec;
}

}  // namespace

std::error_code ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // A name no other writer uses at the same time: "<path>.tmp-<pid>-<n>".
  // Where it can, the body is written without a name and given this one only
  // once whole, just before the rename: a process stopped in the middle of
  // a large write leaves nothing behind.
  static std::atomic<unsigned long long> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llu", static_cast<long>(::getpid()),
                counter.fetch_add(1, std::memory_order_relaxed));
  const std::string temp = path + suffix;

  std::optional<std::error_code> written = WriteUnnamedThenName(path, temp, data, mode);
  std::error_code ec = written ? *written : WriteNamed(temp, data, mode);
  if (ec) return ec;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ec = LastError();
    ::unlink(temp.c_str());
    return ec;
  }
  if (OpenFileCache* cache = ThreadFileCache()) {
    // Other threads learn of it from the change events; this one may read
    // it again before it looks at them.
    cache->Forget(path);
  }
  return {};
}

}  // namespace platform
