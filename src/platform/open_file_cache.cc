#include "platform/open_file_cache.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace platform {

namespace asio = boost::asio;

namespace {

thread_local uint64_t input_reads = 0;
thread_local OpenFileCache* thread_cache = nullptr;

// What makes a kept name stale: a name in one of its directories created,
// removed, renamed or given other metadata (permissions, owner, links), or
// the directory itself gone or moved.
constexpr uint32_t kWatchMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;
// Events of a watched directory itself.
constexpr uint32_t kSelfEvent = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// `path` is `prefix` or lies below it.
bool IsUnder(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

// Names left unused this long (between one and two periods) are closed.
constexpr auto kSweepPeriod = std::chrono::seconds(10);

// File systems whose every change is made through this kernel, and so
// raises an inotify event. Network and FUSE file systems may change from
// elsewhere without one.
bool IsLocalFileSystem(const struct statfs& info) {
  constexpr unsigned long kZfs = 0x2fc12fc1;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfs:
      return true;
    default:
      return false;
  }
}

std::error_code ErrorOf(int number) { return {number, std::generic_category()}; }

}  // namespace

void NoteInputRead() { ++input_reads; }

OpenFileCache* ThreadFileCache() { return thread_cache; }

ThreadFileCacheScope::ThreadFileCacheScope(OpenFileCache* cache) : previous_(thread_cache) {
  thread_cache = cache;
}

ThreadFileCacheScope::~ThreadFileCacheScope() { thread_cache = previous_; }

size_t OpenFileCache::CapacityFor(unsigned workers) {
  // An eighth of the descriptors, shared by the workers: the rest are for
  // client and backend connections.
  constexpr size_t kMostPerThread = 256;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  const size_t share = static_cast<size_t>(soft) / (8 * std::max(workers, 1u));
  return std::min(share, kMostPerThread);
}

OpenFileCache::OpenFileCache(size_t capacity, asio::io_context* context)
    : capacity_(capacity), context_(context) {}

OpenFileCache::~OpenFileCache() {
  *alive_ = false;
  for (auto& [path, entry] : entries_) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  if (notify_wait_) {
    boost::system::error_code ignored;
    notify_wait_->close(ignored);  // closes notify_fd_
  } else if (notify_fd_ >= 0) {
    ::close(notify_fd_);
  }
}

bool OpenFileCache::EnsureNotifier() {
  if (notify_fd_ >= 0) return true;
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) return false;
  if (context_ != nullptr) {
    notify_wait_ = std::make_unique<asio::posix::stream_descriptor>(*context_, notify_fd_);
    WaitForEvents();
  }
  return true;
}

void OpenFileCache::WaitForEvents() {
  notify_wait_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
                             auto still = alive.lock();
                             if (!still || !*still || ec) return;
                             Drain();
                             WaitForEvents();
                           });
}

void OpenFileCache::ArmSweep() {
  if (context_ == nullptr || sweep_armed_) return;
  if (!sweep_) sweep_ = std::make_unique<asio::steady_timer>(*context_);
  sweep_armed_ = true;
  sweep_->expires_after(kSweepPeriod);
  sweep_->async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    auto still = alive.lock();
    if (!still || !*still) return;
    sweep_armed_ = false;
    if (ec) return;
    // Drops what was not used since the last sweep.
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->second.last_used < sweep_period_) Drop(it);
      it = next;
    }
    ++sweep_period_;
    if (!entries_.empty()) ArmSweep();
  });
}

void OpenFileCache::Drop(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.fd >= 0) ::close(it->second.fd);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void OpenFileCache::ForgetUnder(const std::string& prefix, bool with_watches) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (IsUnder(it->first, prefix)) Drop(it);
    it = next;
  }
  if (!with_watches) return;
  for (auto it = watched_dirs_.begin(); it != watched_dirs_.end();) {
    if (IsUnder(it->second, prefix)) {
      ::inotify_rm_watch(notify_fd_, it->first);
      dir_watches_.erase(it->second);
      it = watched_dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void OpenFileCache::Apply(const struct inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    Reset();
    return;
  }
  auto it = watched_dirs_.find(event.wd);
  if (it == watched_dirs_.end()) return;  // a watch already let go of
  const std::string dir = it->second;
  if (event.len == 0 || (event.mask & kSelfEvent)) {
    // The directory itself moved, went or changed: all that was learnt
    // through it is looked up afresh.
    ForgetUnder(dir, true);
    return;
  }
  const std::string_view name(event.name);
  std::string child = dir;
  if (dir != "/") child.push_back('/');
  child.append(name);
  // A directory made, removed, moved or changed may be on the way to kept
  // names (whose watches then watch something else); any other name only
  // stands for itself.
  ForgetUnder(child, (event.mask & IN_ISDIR) != 0);
}

void OpenFileCache::Reset() {
  while (!entries_.empty()) Drop(entries_.begin());
  // Their IN_IGNORED events follow; they name watches no longer known.
  for (const auto& [wd, dir] : watched_dirs_) ::inotify_rm_watch(notify_fd_, wd);
  watched_dirs_.clear();
  dir_watches_.clear();
}

void OpenFileCache::Drain() {
  drained_at_ = input_reads;
  if (notify_fd_ < 0) return;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The events cannot be read: nothing kept can be vouched for.
      Reset();
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      Apply(*event);
    }
  }
}

void OpenFileCache::DrainIfInputArrived() {
  if (drained_at_ != input_reads) Drain();
}

int OpenFileCache::WatchDirectory(const std::string& dir, bool& missing) {
  missing = false;
  if (auto it = dir_watches_.find(dir); it != dir_watches_.end()) return it->second;
  if (!EnsureNotifier()) return -1;
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) {
    missing = errno == ENOENT;
    return -1;
  }
  if (!IsLocalFileSystem(info)) return -1;
  // A symbolic link is not followed: it fails as "not a directory", and the
  // names under it are read directly.
  const int wd = ::inotify_add_watch(notify_fd_, dir.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    missing = errno == ENOENT;
    return -1;
  }
  dir_watches_.emplace(dir, wd);
  watched_dirs_.emplace(wd, dir);
  return wd;
}

OpenFileCache::Entry* OpenFileCache::Populate(const std::string& path) {
  if (entries_.size() >= capacity_ && !lru_.empty()) Drop(entries_.find(lru_.back()));
  lru_.push_front(path);
  Entry& entry = entries_[path];
  entry.lru = lru_.begin();
  entry.last_used = sweep_period_;
  ArmSweep();

  // The directories first, from "/" down: a change made after its watch is
  // in place is seen, and the file is opened after all of them are.
  const size_t last_slash = path.rfind('/');
  for (size_t end = 0; end <= last_slash;) {
    const size_t next = end == last_slash ? std::string::npos : path.find('/', end + 1);
    const std::string dir = end == 0 ? std::string("/") : path.substr(0, end);
    bool missing = false;
    if (WatchDirectory(dir, missing) < 0) {
      // A directory that is not there makes the name missing, until one is
      // made in the directory above it (watched already).
      if (missing && end != 0) {
        entry.kind = Kind::kMissing;
        entry.error = ENOENT;
      }
      return &entry;  // kDirect unless missing
    }
    if (next == std::string::npos) break;
    end = next;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      // Passing: nothing is kept, the next read tries again.
      Drop(entries_.find(path));
      return nullptr;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      entry.kind = Kind::kMissing;
      entry.error = errno;
    }
    // Anything else (a symbolic link, no permission) is read directly.
    return &entry;
  }
  struct stat st {};
  struct statfs info {};
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &info) != 0 || !IsLocalFileSystem(info)) {
    ::close(fd);
    return &entry;
  }
  if (S_ISREG(st.st_mode)) {
    entry.kind = Kind::kFile;
    entry.fd = fd;
    entry.size = static_cast<size_t>(st.st_size);
    return &entry;
  }
  ::close(fd);
  if (S_ISDIR(st.st_mode)) entry.kind = Kind::kDirectory;
  return &entry;  // a FIFO, a device: read (and refused) directly
}

FileData OpenFileCache::ReadKept(Entry& entry) {
  FileData result;
  result.opened = true;
  // One byte more than the file had: a short read then proves its end, in
  // one call. A file that grew is read on to its new end.
  size_t room = entry.size + 1;
  size_t done = 0;
  bool at_end = false;
  int error = 0;
  while (!at_end && error == 0) {
    result.data.resize_and_overwrite(room, [&](char* buffer, size_t size) {
      while (done < size) {
        const ssize_t n = ::pread(entry.fd, buffer + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        const bool short_read = static_cast<size_t>(n) < size - done;
        done += static_cast<size_t>(n);
        if (short_read) {
          at_end = true;
          break;
        }
      }
      return done;
    });
    room *= 2;
  }
  entry.size = done;
  if (error != 0) result.error = ErrorOf(error);
  return result;
}

FileData OpenFileCache::Read(const std::string& path) {
  if (capacity_ == 0 || path.empty() || path.front() != '/' ||
      path.find('\0') != std::string::npos) {
    return ReadWholeFileDirect(path);
  }
  DrainIfInputArrived();
  auto it = entries_.find(path);
  Entry* entry;
  if (it == entries_.end()) {
    // What is known of the directories is brought up to date first.
    Drain();
    entry = Populate(path);
    if (entry == nullptr) return ReadWholeFileDirect(path);
  } else {
    entry = &it->second;
    entry->last_used = sweep_period_;
    lru_.splice(lru_.begin(), lru_, entry->lru);
  }
  switch (entry->kind) {
    case Kind::kFile: {
      FileData result = ReadKept(*entry);
      if (!result.error) return result;
      // Read as it would have been without the cache, and looked up afresh
      // next time.
      Drop(entries_.find(path));
      return ReadWholeFileDirect(path);
    }
    case Kind::kDirectory: {
      FileData result;
      result.opened = true;
      result.is_directory = true;
      result.error = std::make_error_code(std::errc::is_a_directory);
      return result;
    }
    case Kind::kMissing: {
      FileData result;
      result.error = ErrorOf(entry->error);
      return result;
    }
    case Kind::kDirect:
      break;
  }
  return ReadWholeFileDirect(path);
}

void OpenFileCache::Forget(const std::string& path) {
  if (auto it = entries_.find(path); it != entries_.end()) Drop(it);
}

}  // namespace platform
