// A worker thread's cache of open files: the descriptors of the files it
// reads, kept open between reads, and what it learnt of names that are
// missing or are directories. Every read still reads the file, from its
// start to its end (one pread for a file whose size has not changed); what
// is saved is the name's lookup and the open, fstat and close around it.
//
// Coherence: every directory on the way to a kept name, from "/" down, and
// every kept file itself, is watched with inotify. A name is dropped when
// anything is created, deleted or renamed at or above it, or when its
// metadata (permissions, owner, links) or that of a directory above it
// changes; a change inside a file needs nothing, its bytes are read each
// time. The kernel queues those events before the call that made the change
// returns, so a change made before a request was read is always seen: the
// queue is drained at the first lookup after each read of client input on
// the thread (NoteInputRead), and also whenever it becomes readable. Mounts
// and unmounts raise no inotify event: with an io_context, the mount table
// is watched as well and everything is dropped when it changes.
//
// Names that inotify cannot vouch for are read directly every time, as
// without the cache: a path through a symbolic link, on a file system whose
// changes may come from elsewhere (NFS, FUSE), through a directory that
// cannot be watched or that another path already leads to (a bind mount).
// Nothing is kept open for long: names unused for a while, and all names
// after about a minute (kMostSweepsKept sweeps), are let go of, so that a
// file system can be unmounted.
//
// One cache per thread, used from that thread only.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/files.h"

struct inotify_event;

namespace platform {

// Counts reads of client input on the calling thread: a kept name is
// checked against the change events once per read, before it is used.
void NoteInputRead();

class OpenFileCache {
 public:
  // At most `capacity` names are kept (each holds at most one descriptor).
  // With `context`, the change events are also drained as they arrive,
  // mounts are watched and names are let go of with time: those unused for
  // a `sweep_period`, and all after a few; `context` must outlive the cache
  // and run on the cache's thread.
  OpenFileCache(size_t capacity, boost::asio::io_context* context,
                std::chrono::milliseconds sweep_period = std::chrono::seconds(10));
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // What ReadWholeFile(path, most) gives.
  FileData Read(const std::string& path, size_t most = kWholeFile);
  // Drops what is kept of `path` (the thread has just replaced the file).
  void Forget(const std::string& path);

  size_t size() const { return entries_.size(); }
  // Directories and files under watch.
  size_t watches() const { return watches_.size(); }

  // The number of names kept per worker thread when `workers` threads
  // share the process's descriptor limit.
  static size_t CapacityFor(unsigned workers);

 private:
  enum class Kind : uint8_t {
    kFile,       // a regular file, open
    kDirectory,  // a directory: reads give EISDIR
    kMissing,    // no such name: reads give `error`
    kDirect,     // not cacheable: read directly each time
  };
  struct Entry {
    Kind kind = Kind::kDirect;
    int fd = -1;
    int error = 0;
    size_t size = 0;       // of the file when last read
    int file_watch = -1;   // of a kept file
    uint16_t dirs = 0;     // directories from "/" down that it holds watches of
    uint64_t last_used = 0;  // sweep period of the last use
    uint64_t born = 0;       // sweep period it was looked up in
    std::list<std::string>::iterator lru;
  };
  // One inotify watch, held by the names that depend on it.
  struct Watch {
    std::string path;
    bool directory = false;
    size_t holders = 0;
    // A directory's watch reports its entries' metadata as well.
    bool entries_metadata = false;
  };
  using EntryMap = std::unordered_map<std::string, Entry>;

  // Applies the queued change events.
  void Drain();
  void DrainIfInputArrived();
  void Apply(const struct inotify_event& event);
  void Reset();
  void Drop(EntryMap::iterator it);
  void Release(int wd);
  // Drops the names at and below `prefix`, and the watches of directories
  // there (they may now watch something else).
  void ForgetUnder(const std::string& prefix);
  // Looks `path` up and keeps what it found; null when nothing could be
  // kept for now (out of descriptors or memory).
  Entry* Populate(const std::string& path);
  // The watch of directory `dir`, taken for one more holder; -1 when it
  // cannot be watched or may change without an event, with `missing` set
  // when `dir` does not exist. With `entries_metadata`, the watch reports
  // the metadata of the names in it too.
  int HoldDirectory(const std::string& dir, bool& missing, bool entries_metadata);
  // Adds the metadata of its entries to what directory watch `wd` reports;
  // false when its name no longer leads to the directory watched.
  bool WatchEntriesMetadata(int wd);
  FileData ReadKept(Entry& entry, size_t most);
  bool EnsureNotifier();
  void CloseNotifier();
  void WaitForEvents();
  void WatchMounts();
  void ArmSweep();
  void Sweep();

  size_t capacity_;
  boost::asio::io_context* context_;
  std::chrono::milliseconds sweep_period_length_;
  int notify_fd_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> notify_wait_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> mounts_;
  std::unique_ptr<boost::asio::steady_timer> sweep_;
  bool sweep_armed_ = false;
  uint64_t sweep_period_ = 0;
  uint64_t drained_at_ = 0;  // the input read count at the last drain
  EntryMap entries_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<int, Watch> watches_;           // wd -> watch
  std::unordered_map<std::string, int> dir_watches_;  // watched directory -> wd
  // Set while the cache is alive: pending handlers find it gone after.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The calling thread's cache, or null; ReadWholeFile reads through it.
OpenFileCache* ThreadFileCache();
// Makes `cache` the calling thread's for its lifetime.
class ThreadFileCacheScope {
 public:
  explicit ThreadFileCacheScope(OpenFileCache* cache);
  ~ThreadFileCacheScope();
  ThreadFileCacheScope(const ThreadFileCacheScope&) = delete;
  ThreadFileCacheScope& operator=(const ThreadFileCacheScope&) = delete;

 private:
  OpenFileCache* previous_;
};

}  // namespace platform
