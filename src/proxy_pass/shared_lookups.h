// Lookups shared by the callers that want the same answer at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy_pass {

// The first caller for a key starts its lookup, which then runs on its own;
// every caller for that key until it ends waits for its result instead of
// starting one of its own. A caller that is cancelled stops waiting, and the
// lookup goes on for the others. Once a lookup has ended, the next caller
// starts a new one: results are shared, never kept. For the callers of one
// thread (there is no locking), which must not outlive the object.
template <typename Result>
class SharedLookups {
 public:
  // The result of `start()`, an awaitable of Result, run for `key`; or of
  // the lookup already running for it. Nothing when the caller was
  // cancelled before the result came, or the lookup failed by an exception.
  template <typename Start>
  boost::asio::awaitable<std::optional<Result>> Get(const std::string& key, Start start) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Pending> pending;
    if (auto it = pending_.find(key); it != pending_.end()) pending = it->second.lock();
    // One of another event loop run by this thread before is never joined.
    if (!pending || pending->finished.get_executor() != executor) {
      pending = std::make_shared<Pending>(executor);
      pending_[key] = pending;
      boost::asio::co_spawn(executor, Run(pending, key, std::move(start)), boost::asio::detached);
    }
    if (!pending->done) {
      co_await pending->finished.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (!pending->done) co_return std::nullopt;
    co_return pending->result;
  }

  // Lookups running now.
  size_t running() const {
    size_t count = 0;
    for (const auto& [key, pending] : pending_) count += pending.expired() ? 0 : 1;
    return count;
  }

 private:
  struct Pending {
    explicit Pending(const boost::asio::any_io_executor& executor)
        : finished(executor, boost::asio::steady_timer::time_point::max()) {}
    // Never expires: cancelled when the lookup has ended, which wakes
    // every waiter.
    boost::asio::steady_timer finished;
    bool done = false;
    std::optional<Result> result;
  };

  template <typename Start>
  boost::asio::awaitable<void> Run(std::shared_ptr<Pending> pending, std::string key, Start start) {
    try {
      pending->result.emplace(co_await start());
    } catch (...) {
      // Every waiter gets nothing; none waits forever.
    }
    pending->done = true;
    if (auto it = pending_.find(key); it != pending_.end() && it->second.lock() == pending) {
      pending_.erase(it);
    }
    pending->finished.cancel();
  }

  std::unordered_map<std::string, std::weak_ptr<Pending>> pending_;
};

}  // namespace proxy_pass
