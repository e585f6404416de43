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
// removed or renamed, or the directory itself gone or moved; and new
// metadata (permissions, owner, links) of a directory on its way, or of
// the name itself.
//
// A directory watched for its entries' metadata makes the kernel look at
// its watch on every read of every file in it: that part is asked only of
// directories with a watched directory in them (the metadata of a file is
// reported by the file's own watch), and of "/", which has no directory
// above it to report its own.
constexpr uint32_t kDirectoryMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kEntriesMetadata = IN_ATTRIB;
// Events of a watched directory itself.
constexpr uint32_t kSelfEvent = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// `path` is `prefix` or lies below it.
bool IsUnder(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

// Every name is let go of after this many sweep periods, used or not.
constexpr uint64_t kMostSweepsKept = 6;
// The most one read() or pread() returns on Linux (MAX_RW_COUNT): 2 GiB less
// a page.
constexpr size_t kLargestRead = 0x7ffff000;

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

// An absolute path without empty, "." or ".." segments, a trailing "/" or
// a NUL: one name for one place, as the watches are kept by name.
bool IsCleanAbsolute(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && IsCleanPath(path);
}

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

OpenFileCache::OpenFileCache(size_t capacity, asio::io_context* context,
                             std::chrono::milliseconds sweep_period)
    : capacity_(capacity), context_(context), sweep_period_length_(sweep_period) {}

OpenFileCache::~OpenFileCache() {
  *alive_ = false;
  for (auto& [path, entry] : entries_) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  CloseNotifier();
}

void OpenFileCache::CloseNotifier() {
  boost::system::error_code ignored;
  if (mounts_) mounts_->close(ignored);
  mounts_.reset();
  if (notify_wait_) {
    notify_wait_->close(ignored);  // closes notify_fd_, and with it every watch
    notify_wait_.reset();
  } else if (notify_fd_ >= 0) {
    ::close(notify_fd_);
  }
  notify_fd_ = -1;
  watches_.clear();
  dir_watches_.clear();
}

bool OpenFileCache::EnsureNotifier() {
  if (notify_fd_ >= 0) return true;
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) return false;
  if (context_ != nullptr) {
    notify_wait_ = std::make_unique<asio::posix::stream_descriptor>(*context_, notify_fd_);
    WaitForEvents();
    WatchMounts();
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

void OpenFileCache::WatchMounts() {
  // The mount table signals a priority event whenever a file system is
  // mounted or unmounted in the process's namespace.
  if (!mounts_) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    boost::system::error_code ec;
    mounts_ = std::make_unique<asio::posix::stream_descriptor>(*context_);
    mounts_->assign(fd, ec);
    if (ec) {
      ::close(fd);
      mounts_.reset();
      return;
    }
  }
  mounts_->async_wait(asio::posix::stream_descriptor::wait_error,
                      [this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
                        auto still = alive.lock();
                        if (!still || !*still || ec) return;
                        Reset();
                        WatchMounts();
                      });
}

void OpenFileCache::ArmSweep() {
  if (context_ == nullptr || sweep_armed_) return;
  if (!sweep_) sweep_ = std::make_unique<asio::steady_timer>(*context_);
  sweep_armed_ = true;
  sweep_->expires_after(sweep_period_length_);
  sweep_->async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    auto still = alive.lock();
    if (!still || !*still) return;
    sweep_armed_ = false;
    if (!ec) Sweep();
  });
}

void OpenFileCache::Sweep() {
  // What was not used since the last sweep, and what has been kept for long
  // whatever its use.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    const Entry& entry = it->second;
    if (entry.last_used < sweep_period_ || entry.born + kMostSweepsKept <= sweep_period_) Drop(it);
    it = next;
  }
  ++sweep_period_;
  if (!entries_.empty()) {
    ArmSweep();
  } else {
    // Nothing is kept: nothing is held either, until the next read.
    CloseNotifier();
  }
}

void OpenFileCache::Release(int wd) {
  auto it = watches_.find(wd);
  if (it == watches_.end() || --it->second.holders > 0) return;
  ::inotify_rm_watch(notify_fd_, wd);  // its IN_IGNORED names a watch no longer known
  if (it->second.directory) dir_watches_.erase(it->second.path);
  watches_.erase(it);
}

void OpenFileCache::Drop(EntryMap::iterator it) {
  Entry& entry = it->second;
  if (entry.fd >= 0) ::close(entry.fd);
  if (entry.file_watch >= 0) Release(entry.file_watch);
  // The directories it holds are the first `dirs` on its path.
  const std::string& path = it->first;
  size_t end = 0;
  for (uint16_t held = 0; held < entry.dirs; ++held) {
    const std::string_view dir = end == 0 ? std::string_view("/") : std::string_view(path).substr(0, end);
    if (auto watch = dir_watches_.find(std::string(dir)); watch != dir_watches_.end()) {
      Release(watch->second);
    }
    end = path.find('/', end + 1);
  }
  lru_.erase(entry.lru);
  entries_.erase(it);
}

void OpenFileCache::ForgetUnder(const std::string& prefix) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (IsUnder(it->first, prefix)) Drop(it);
    it = next;
  }
  // Their holders are gone with them; a directory watch left there would
  // describe a directory that may since have moved.
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.directory && IsUnder(it->second.path, prefix)) {
      ::inotify_rm_watch(notify_fd_, it->first);
      dir_watches_.erase(it->second.path);
      it = watches_.erase(it);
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
  auto it = watches_.find(event.wd);
  if (it == watches_.end()) return;  // a watch already let go of
  if (!it->second.directory) {
    // A kept file's own metadata changed, under whichever of its names.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      auto next = std::next(entry);
      if (entry->second.file_watch == event.wd) Drop(entry);
      entry = next;
    }
    return;
  }
  const std::string dir = it->second.path;
  if (event.len == 0 || (event.mask & kSelfEvent)) {
    // The directory itself moved, went or changed.
    ForgetUnder(dir);
    return;
  }
  std::string child = dir;
  if (dir != "/") child.push_back('/');
  child.append(std::string_view(event.name));
  ForgetUnder(child);
}

void OpenFileCache::Reset() {
  while (!entries_.empty()) Drop(entries_.begin());
  for (const auto& [wd, watch] : watches_) ::inotify_rm_watch(notify_fd_, wd);
  watches_.clear();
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

int OpenFileCache::HoldDirectory(const std::string& dir, bool& missing, bool entries_metadata) {
  missing = false;
  entries_metadata = entries_metadata || dir == "/";
  if (auto it = dir_watches_.find(dir); it != dir_watches_.end()) {
    const int wd = it->second;
    if (entries_metadata && !watches_[wd].entries_metadata && !WatchEntriesMetadata(wd)) return -1;
    ++watches_[wd].holders;
    return wd;
  }
  if (!EnsureNotifier()) return -1;
  // A symbolic link is not followed: it fails as "not a directory", and the
  // names under it are read directly.
  const uint32_t mask = kDirectoryMask | (entries_metadata ? kEntriesMetadata : 0);
  const int wd = ::inotify_add_watch(notify_fd_, dir.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    missing = errno == ENOENT;
    return -1;
  }
  // A directory watched already under another name (a bind mount, or a
  // rename whose events are still queued): events would name the other.
  if (watches_.contains(wd)) return -1;
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0 || !IsLocalFileSystem(info)) {
    ::inotify_rm_watch(notify_fd_, wd);
    return -1;
  }
  watches_.emplace(wd, Watch{dir, true, 1, entries_metadata});
  dir_watches_.emplace(dir, wd);
  return wd;
}

bool OpenFileCache::WatchEntriesMetadata(int wd) {
  Watch& watch = watches_[wd];
  // By name, as watches are made: the name must still lead to the
  // directory watched (if it was moved, its events are on their way).
  const int again = ::inotify_add_watch(notify_fd_, watch.path.c_str(),
                                        kDirectoryMask | kEntriesMetadata | IN_ONLYDIR |
                                            IN_DONT_FOLLOW);
  if (again != wd) {
    if (again >= 0 && !watches_.contains(again)) ::inotify_rm_watch(notify_fd_, again);
    return false;
  }
  watch.entries_metadata = true;
  return true;
}

OpenFileCache::Entry* OpenFileCache::Populate(const std::string& path) {
  if (entries_.size() >= capacity_ && !lru_.empty()) Drop(entries_.find(lru_.back()));
  auto [it, inserted] = entries_.try_emplace(path);
  try {
    lru_.push_front(path);
  } catch (...) {
    entries_.erase(it);
    return nullptr;
  }
  Entry& entry = it->second;
  entry.lru = lru_.begin();
  entry.last_used = entry.born = sweep_period_;
  ArmSweep();

  // The directories first, from "/" down: a change made after its watch is
  // in place is seen, and the file is opened after all of them are.
  const size_t last_slash = path.rfind('/');
  for (size_t end = 0;;) {
    const std::string dir = end == 0 ? std::string("/") : path.substr(0, end);
    bool missing = false;
    // The name's own directory reports what is created, removed or renamed
    // in it; the one above reports its metadata.
    if (HoldDirectory(dir, missing, /*entries_metadata=*/end != last_slash) < 0) {
      // A directory that is not there makes the name missing, until one is
      // made in the directory above it (watched already).
      if (missing && entry.dirs > 0) {
        entry.kind = Kind::kMissing;
        entry.error = ENOENT;
      }
      return &entry;  // kDirect unless missing
    }
    ++entry.dirs;
    if (end == last_slash) break;
    end = path.find('/', end + 1);
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      // Passing: nothing is kept, the next read tries again.
      Drop(it);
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
  if (S_ISDIR(st.st_mode)) {
    // A directory has no watch of its own here: its metadata is reported
    // by its directory's.
    const std::string parent = last_slash == 0 ? std::string("/") : path.substr(0, last_slash);
    auto watch = dir_watches_.find(parent);
    if (watch == dir_watches_.end() ||
        (!watches_[watch->second].entries_metadata && !WatchEntriesMetadata(watch->second))) {
      ::close(fd);
      return &entry;  // read directly
    }
    entry.kind = Kind::kDirectory;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return &entry;  // a directory; or a FIFO, a device: read (and refused) directly
  }
  // Its own metadata may change under another of its names (a hard link
  // elsewhere): the file is watched as well.
  const int wd = ::inotify_add_watch(notify_fd_, path.c_str(), IN_ATTRIB | IN_DONT_FOLLOW);
  if (wd < 0) {
    ::close(fd);
    return &entry;
  }
  auto [watch, added] = watches_.try_emplace(wd, Watch{path, false, 0});
  ++watch->second.holders;
  entry.file_watch = wd;
  entry.kind = Kind::kFile;
  entry.fd = fd;
  entry.size = static_cast<size_t>(st.st_size);
  return &entry;
}

FileData OpenFileCache::ReadKept(Entry& entry, size_t most) {
  FileData result;
  result.opened = true;
  // One byte more than the file had: a short read then proves its end, in
  // one call. A file that grew is read on to its new end.
  size_t room = std::min(entry.size + 1, most);
  size_t done = 0;
  bool at_end = false;
  int error = 0;
  while (!at_end && error == 0 && done < most) {
    if (!HoldsRoomFor(result.data, room)) {
      result.error = std::make_error_code(std::errc::not_enough_memory);
      return result;
    }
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
        // Linux reads at most kLargestRead bytes a call: only a shorter
        // read than was asked for within that proves the end.
        const bool short_read = static_cast<size_t>(n) < std::min(size - done, kLargestRead);
        done += static_cast<size_t>(n);
        if (short_read) {
          at_end = true;
          break;
        }
      }
      return done;
    });
    room = std::min(room * 2, most);
  }
  // A read cut short by `most` knows nothing of the file's end.
  if (at_end || error != 0) entry.size = done;
  if (error != 0) result.error = ErrorOf(error);
  return result;
}

FileData OpenFileCache::Read(const std::string& path, size_t most) {
  if (capacity_ == 0 || !IsCleanAbsolute(path)) return ReadWholeFileDirect(path, most);
  DrainIfInputArrived();
  auto it = entries_.find(path);
  Entry* entry;
  if (it == entries_.end()) {
    // What is known of the directories is brought up to date first.
    Drain();
    entry = Populate(path);
    if (entry == nullptr) return ReadWholeFileDirect(path, most);
  } else {
    entry = &it->second;
    entry->last_used = sweep_period_;
    lru_.splice(lru_.begin(), lru_, entry->lru);
  }
  switch (entry->kind) {
    case Kind::kFile: {
      FileData result = ReadKept(*entry, most);
      if (!result.error) return result;
      // Read as it would have been without the cache, and looked up afresh
      // next time.
      Drop(entries_.find(path));
      return ReadWholeFileDirect(path, most);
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
  return ReadWholeFileDirect(path, most);
}

void OpenFileCache::Forget(const std::string& path) {
  if (auto it = entries_.find(path); it != entries_.end()) Drop(it);
}

}  // namespace platform
