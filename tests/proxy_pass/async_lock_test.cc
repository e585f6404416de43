#include "proxy_pass/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy_pass {
namespace {

namespace asio = boost::asio;

// A coroutine that takes the lock and holds it until `guard` is reset.
struct Holder {
  std::optional<AsyncLock::Guard> guard;
  bool failed = false;

  void Spawn(asio::io_context& io, AsyncLock& lock, asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [this, &lock]() -> asio::awaitable<void> {
          if (co_await lock.Acquire()) {
            failed = true;
            co_return;
          }
          guard.emplace(&lock);
        },
        asio::bind_cancellation_slot(slot, asio::detached));
  }
  bool Inside() const { return guard.has_value(); }
};

TEST(AsyncLock, WaitersGetTheLockInTurn) {
  asio::io_context io;
  AsyncLock lock(io.get_executor());
  Holder first, second, third;
  first.Spawn(io, lock);
  second.Spawn(io, lock);
  third.Spawn(io, lock);
  io.poll();
  EXPECT_TRUE(first.Inside());
  EXPECT_FALSE(second.Inside());
  EXPECT_FALSE(third.Inside());

  first.guard.reset();
  io.poll();
  EXPECT_TRUE(second.Inside());
  EXPECT_FALSE(third.Inside());
  second.guard.reset();
  io.poll();
  EXPECT_TRUE(third.Inside());
}

TEST(AsyncLock, ACancelledWaiterNeverHoldsIt) {
  asio::io_context io;
  AsyncLock lock(io.get_executor());
  Holder first, cancelled, last;
  asio::cancellation_signal signal;
  first.Spawn(io, lock);
  cancelled.Spawn(io, lock, signal.slot());
  last.Spawn(io, lock);
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled.failed);

  first.guard.reset();
  io.poll();
  EXPECT_FALSE(cancelled.Inside());
  EXPECT_TRUE(last.Inside());
}

// A section that cannot suspend may run while the lock is on its way to a
// waiter, but never while a holder is inside.
TEST(AsyncLock, RunIfIdleRunsOnlyWhenNoHolderIsInside) {
  asio::io_context io;
  AsyncLock lock(io.get_executor());
  int runs = 0;
  auto section = [&runs] { ++runs; };

  EXPECT_TRUE(lock.RunIfIdle(section)) << "free";

  Holder first, second;
  first.Spawn(io, lock);
  second.Spawn(io, lock);
  io.poll();
  ASSERT_TRUE(first.Inside());
  EXPECT_FALSE(lock.RunIfIdle(section)) << "held";

  first.guard.reset();  // handed to `second`, which has not resumed yet
  ASSERT_FALSE(second.Inside());
  EXPECT_TRUE(lock.RunIfIdle(section)) << "on its way to a waiter";
  io.poll();
  ASSERT_TRUE(second.Inside());
  EXPECT_FALSE(lock.RunIfIdle(section)) << "held by the waiter";

  second.guard.reset();
  EXPECT_TRUE(lock.RunIfIdle(section)) << "free again";
  EXPECT_EQ(runs, 3);
}

// Holders and sections on two threads never overlap (also run under TSan).
TEST(AsyncLock, HoldersAndSectionsExcludeEachOtherAcrossThreads) {
  asio::io_context io_a, io_b;
  AsyncLock lock(io_a.get_executor());
  int inside = 0;  // plain int: only ever touched under the lock
  int overlaps = 0;
  int sections = 0;
  constexpr int kRounds = 2000;

  auto critical = [&] {
    if (++inside != 1) ++overlaps;
    --inside;
  };
  auto holder = [&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            if (co_await lock.Acquire()) co_return;
            AsyncLock::Guard guard(&lock);
            if (++inside != 1) ++overlaps;
            // Suspends while holding the lock, as an exchange does.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inside;
          }
        },
        asio::detached);
  };
  holder(io_a);
  holder(io_b);
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (lock.RunIfIdle(critical)) ++sections;
      std::this_thread::yield();
    }
  });
  std::thread run_b([&] { io_b.run(); });
  io_a.run();
  run_b.join();
  other.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(inside, 0);
  EXPECT_GT(sections, 0);
}

}  // namespace
}  // namespace proxy_pass
