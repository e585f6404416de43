// The Proxy record: one persistent backend connection for one client
// address, with the lock that serialises the exchanges on it.
#pragma once

#include <time.h>

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/memory_return.h"

namespace proxy_pass {

// One dialled TCP connection to the backend. `Serial` identifies it for the
// trace identifier: every dial gets a new number, never reused.
struct BackendConn {
  BackendConn(boost::asio::ip::tcp::socket socket, uint64_t serial, std::string local_addr,
              std::string remote_addr)
      : Socket(std::move(socket)),
        Serial(serial),
        LocalAddr(std::move(local_addr)),
        RemoteAddr(std::move(remote_addr)) {}
  ~BackendConn() {
    Close();
    platform::NoteReleased();
  }

  void Close() {
    boost::system::error_code ignored;
    Socket.close(ignored);
  }
  bool IsOpen() const { return Socket.is_open(); }

  boost::asio::ip::tcp::socket Socket;
  const uint64_t Serial;
  // Kept for error texts, which name both ends even after a close.
  const std::string LocalAddr;
  const std::string RemoteAddr;
  // False once an exchange has left the connection in a state where the
  // next response could not be told apart (a failure, a response read until
  // close, "Connection: close"). The next request then dials anew.
  bool Reusable = true;
  // True once an answer has been read whole from it. The backend may close
  // such a kept connection (its keep-alive timeout) just as a request leaves.
  bool Answered = false;
};

// A lock whose waiters suspend instead of blocking their thread; it may be
// taken from any thread. Built on a one-slot channel: holding the lock is
// having a message in the slot, and a release hands the slot to the first
// waiter. Pending waits are registered with the execution context of
// `executor` and are destroyed with it: a coroutine frame waiting on the
// lock keeps the lock's owner alive, and only that context's shutdown
// breaks the cycle. Waiters usually run on that context too; one that runs
// on another (an entry shared by two workers, for a reused client address)
// needs its own context to still exist when this one shuts down.
class AsyncLock {
 public:
  explicit AsyncLock(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Suspends until the lock is held. Fails (operation_aborted) when the
  // waiting coroutine is cancelled; the lock is then not held.
  boost::asio::awaitable<boost::system::error_code> Acquire();
  void Release();

  // Runs `section`, which must not suspend, at once and returns true, when
  // no holder is inside its critical section: the lock is free, or has been
  // handed to a waiter that has not resumed yet. That waiter is already on
  // its way through the scheduler and is not held up: the section is over
  // before it can run. Returns false, running nothing, when a holder is
  // inside; take the lock with Acquire then.
  template <typename Section>
  bool RunIfIdle(Section&& section) {
    std::lock_guard lock(mutex_);
    if (inside_) return false;
    std::forward<Section>(section)();
    return true;
  }

  // True when a holder is inside and runs on the calling thread. Then it is
  // suspended while the caller runs, and what the lock guards may be read
  // (not changed) until the caller next suspends: only that holder may
  // change it, and it cannot release the lock meanwhile.
  bool HeldOnThisThread() {
    std::lock_guard lock(mutex_);
    return inside_ && holder_thread_ == std::this_thread::get_id();
  }

  // The lock held for a scope; released on every way out.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Reset();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { Reset(); }
    void Reset() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->Release();
    }
    bool Held() const { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

 private:
  void Enter();

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  // Guards `inside_`, and serialises RunIfIdle sections with a holder
  // entering.
  std::mutex mutex_;
  bool inside_ = false;  // a holder has resumed and not yet released
  std::thread::id holder_thread_;  // the thread it resumed on
};

// The time in whole seconds on a clock that only moves forwards, the unit
// of `Proxy::Expried`: entries live by elapsed time, whatever is done to
// the wall clock meanwhile. Every request asks, so the coarse form of the
// monotonic clock is read: the kernel's last tick (a few milliseconds
// behind at most), copied out rather than computed from the CPU's counter.
inline int64_t Now() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  return static_cast<int64_t>(now.tv_sec);
}

struct Proxy {
  // `executor`: that of the worker running the client connection the entry
  // is for.
  explicit Proxy(const boost::asio::any_io_executor& executor) : Lock(executor) {}

  std::shared_ptr<BackendConn> Conn;  // guarded by Lock
  AsyncLock Lock;
  int64_t Expried = 0;  // in Now()'s seconds; guarded by Lock
  // The dial that made the entry failed: the requests that were waiting for
  // it fail as well, rather than dial one after another. Guarded by Lock.
  bool DialFailed = false;
};

}  // namespace proxy_pass
