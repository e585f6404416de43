#include "server/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace server {
namespace {

namespace asio = boost::asio;
using proxy_pass::AsyncLock;
using proxy_pass::Proxy;

struct GetClientResult {
  std::shared_ptr<Proxy> entry;
  std::error_code ec;
  bool done = false;
};

void SpawnGetClient(asio::io_context& io, std::shared_ptr<Registry> registry, std::string addr,
                    GetClientResult& result) {
  asio::co_spawn(
      io,
      [registry, addr, &result]() -> asio::awaitable<void> {
        auto [entry, ec] = co_await getClient(registry, addr);
        result = {std::move(entry), ec, true};
      },
      asio::detached);
}

// Many streams of one client connection ask for the entry at once. The
// entry's lock passes from one waiter to the next through the scheduler;
// a request whose entry needs no dial must not queue behind those hand-offs,
// or only one request per connection would get through per turn of the
// event loop. It settles at once while the lock is on its way to a waiter,
// and waits while a holder is inside.
TEST(GetClient, SettlesAtOnceUnlessAHolderIsInside) {
  asio::io_context io;
  asio::ip::tcp::acceptor backend(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto registry = std::make_shared<Registry>("127.0.0.1:" + std::to_string(backend.local_endpoint().port()));
  const std::string addr = "192.0.2.1:40000";

  GetClientResult first;
  SpawnGetClient(io, registry, addr, first);
  io.run_one();
  while (!first.done) io.run_one();
  ASSERT_FALSE(first.ec);
  asio::ip::tcp::socket accepted = backend.accept();

  // A holder with a waiter queued behind it lets go, and a request asks for
  // the entry before the waiter has resumed (a coroutine spawned from a
  // running one starts at once). The waiter then keeps the lock.
  std::optional<AsyncLock::Guard> waiter_guard;
  GetClientResult during_hand_off;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await first.entry->Lock.Acquire();
        AsyncLock::Guard guard(&first.entry->Lock);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              (void)co_await first.entry->Lock.Acquire();
              waiter_guard.emplace(&first.entry->Lock);
            },
            asio::detached);
        guard.Reset();
        SpawnGetClient(io, registry, addr, during_hand_off);
        co_return;
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(waiter_guard.has_value());
  EXPECT_TRUE(during_hand_off.done);
  EXPECT_FALSE(during_hand_off.ec);
  EXPECT_EQ(during_hand_off.entry, first.entry);

  GetClientResult while_held;
  SpawnGetClient(io, registry, addr, while_held);
  io.poll();
  EXPECT_FALSE(while_held.done);
  waiter_guard.reset();
  io.poll();
  EXPECT_TRUE(while_held.done);
  EXPECT_EQ(while_held.entry, first.entry);
  registry->Clear();
}

}  // namespace
}  // namespace server
