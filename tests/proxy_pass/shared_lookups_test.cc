#include "proxy_pass/shared_lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace proxy_pass {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A lookup that takes 50 ms and answers "<key>#<how many lookups so far>".
struct SlowLookups {
  SharedLookups<std::string> shared;
  int started = 0;

  // Spawns a caller of `key` on `io`; its answer lands in `out`, set to
  // "none" when it got nothing.
  void Ask(asio::io_context& io, const std::string& key, std::optional<std::string>& out,
           asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [this, key, &out]() -> asio::awaitable<void> {
          auto lookup = [this, key]() -> asio::awaitable<std::string> {
            const int number = ++started;
            asio::steady_timer delay(co_await asio::this_coro::executor, 50ms);
            co_await delay.async_wait(asio::use_awaitable);
            co_return key + "#" + std::to_string(number);
          };
          std::optional<std::string> answer = co_await shared.Get(key, std::move(lookup));
          out = answer.value_or("none");
        },
        asio::bind_cancellation_slot(slot, asio::detached));
  }
};

TEST(SharedLookups, CallersOfOneKeyAtOneTimeShareOneLookup) {
  asio::io_context io;
  SlowLookups lookups;
  std::vector<std::optional<std::string>> a(5);
  std::optional<std::string> b;
  for (auto& out : a) lookups.Ask(io, "a", out);
  lookups.Ask(io, "b", b);
  io.run_for(20ms);
  EXPECT_EQ(lookups.shared.running(), 2u);
  io.run();
  EXPECT_EQ(lookups.started, 2);
  for (const auto& out : a) EXPECT_EQ(out, "a#1");
  EXPECT_EQ(b, "b#2");
  EXPECT_EQ(lookups.shared.running(), 0u);

  // Ended, so the next caller looks up afresh.
  std::optional<std::string> later;
  io.restart();
  lookups.Ask(io, "a", later);
  io.run();
  EXPECT_EQ(later, "a#3");
}

// A caller that goes away gets nothing and leaves the lookup to the others,
// the first caller, whose call started it, as well as any other.
TEST(SharedLookups, ACancelledCallerStopsWaitingAndTheOthersGetTheAnswer) {
  for (size_t leaving : {0u, 1u}) {
    SCOPED_TRACE(leaving);
    asio::io_context io;
    SlowLookups lookups;
    std::vector<asio::cancellation_signal> signals(3);
    std::vector<std::optional<std::string>> outs(3);
    for (size_t i = 0; i < outs.size(); ++i) lookups.Ask(io, "a", outs[i], signals[i].slot());
    io.run_for(10ms);
    signals[leaving].emit(asio::cancellation_type::terminal);
    io.run_for(10ms);
    EXPECT_EQ(outs[leaving], "none");
    io.run();
    EXPECT_EQ(lookups.started, 1);
    for (size_t i = 0; i < outs.size(); ++i) {
      if (i != leaving) {
        EXPECT_EQ(outs[i], "a#1") << i;
      }
    }
  }
}

// A lookup that fails by an exception leaves no caller waiting.
TEST(SharedLookups, ALookupThatThrowsAnswersNothingToAll) {
  asio::io_context io;
  SharedLookups<int> shared;
  std::vector<std::optional<int>> outs(3, 7);
  for (auto& out : outs) {
    asio::co_spawn(
        io,
        [&shared, &out]() -> asio::awaitable<void> {
          auto lookup = []() -> asio::awaitable<int> {
            asio::steady_timer delay(co_await asio::this_coro::executor, 10ms);
            co_await delay.async_wait(asio::use_awaitable);
            throw std::runtime_error("lookup failed");
          };
          out = co_await shared.Get("k", std::move(lookup));
        },
        asio::detached);
  }
  io.run();
  for (const auto& out : outs) EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace proxy_pass
