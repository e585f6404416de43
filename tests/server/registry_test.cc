#include "server/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "proxy_pass/proxy.h"
#include "support/answering_backend.h"

namespace server {
namespace {

namespace asio = boost::asio;
using proxy_pass::AsyncLock;
using proxy_pass::Proxy;
using testing_support::AnsweringBackend;

struct GetClientResult {
  std::shared_ptr<Proxy> entry;
  std::error_code ec;
  bool done = false;
};

void SpawnGetClient(asio::io_context& io, std::shared_ptr<Registry> registry, std::string addr,
                    GetClientResult& result, asio::cancellation_signal* cancel = nullptr) {
  auto run = [registry, addr, &result]() -> asio::awaitable<void> {
    auto [entry, ec] = co_await getClient(registry, addr);
    result = {std::move(entry), ec, true};
  };
  if (cancel != nullptr) {
    asio::co_spawn(io, run, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(io, run, asio::detached);
  }
}

// A backend whose dials hang: its one-place accept queue is taken by a
// connection of its own, so the kernel drops further connection requests
// and the client sends them again a second later.
struct HangingBackend {
  explicit HangingBackend(asio::io_context& io) : acceptor(io), filler(io) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(0);
    port = acceptor.local_endpoint().port();
    filler.connect(acceptor.local_endpoint());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
  unsigned short port = 0;
};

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

// Streams of one client connection that wait for the dial of a new entry
// share its failure at once: each dialling in turn after it would make the
// last wait for every dial before it.
TEST(GetClient, AFailedFirstDialFailsItsWaitersWithoutDiallingAgain) {
  asio::io_context io;
  HangingBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.1:40001";

  testing::internal::CaptureStdout();
  GetClientResult first, waiter;
  SpawnGetClient(io, registry, addr, first);
  io.poll();
  SpawnGetClient(io, registry, addr, waiter);
  io.poll();
  ASSERT_FALSE(first.done);
  ASSERT_FALSE(waiter.done);
  // The dial is refused when the client tries again; a backend listening by
  // the time the waiter has the entry's lock would take a dial of its own.
  backend.acceptor.close();
  while (!first.done && io.run_one() > 0) {
  }
  ASSERT_TRUE(first.done);
  asio::ip::tcp::acceptor back_again(io, {asio::ip::make_address("127.0.0.1"), backend.port});
  io.poll();
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(first.ec);
  ASSERT_TRUE(waiter.done);
  EXPECT_TRUE(waiter.ec);
  EXPECT_EQ(waiter.entry, nullptr);
  EXPECT_EQ(log, "err :  dial tcp " + backend.Address() + ": connect: connection refused\n");
  EXPECT_EQ(registry->Size(), 0u);

  // A later request dials afresh.
  io.restart();
  GetClientResult later;
  SpawnGetClient(io, registry, addr, later);
  while (!later.done && io.run_one() > 0) {
  }
  ASSERT_TRUE(later.done);
  EXPECT_FALSE(later.ec);
  registry->Clear();
}

// A request that goes away while its entry's first dial is on the way says
// nothing about the backend: no error line, and the stream waiting for the
// entry dials for itself.
TEST(GetClient, ACancelledFirstDialLeavesItsWaitersToDial) {
  asio::io_context io;
  HangingBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.1:40002";

  testing::internal::CaptureStdout();
  asio::cancellation_signal cancel;
  GetClientResult first, waiter;
  SpawnGetClient(io, registry, addr, first, &cancel);
  io.poll();
  SpawnGetClient(io, registry, addr, waiter);
  io.poll();
  ASSERT_FALSE(first.done);
  // Room in the accept queue for the waiter's dial.
  asio::ip::tcp::socket taken = backend.acceptor.accept();
  cancel.emit(asio::cancellation_type::terminal);
  while ((!first.done || !waiter.done) && io.run_one() > 0) {
  }
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(first.done && waiter.done);
  EXPECT_TRUE(first.ec);
  EXPECT_FALSE(waiter.ec) << waiter.ec.message();
  ASSERT_NE(waiter.entry, nullptr);
  EXPECT_NE(waiter.entry->Conn, nullptr);
  EXPECT_EQ(log, "");
  registry->Clear();
}

// The entry of `addr`, made by a first getClient, with an exchange holding
// its lock (in `holder`); null when either failed.
std::shared_ptr<Proxy> BusyEntry(asio::io_context& io, const std::shared_ptr<Registry>& registry,
                                 const std::string& addr, std::optional<AsyncLock::Guard>& holder) {
  GetClientResult first;
  SpawnGetClient(io, registry, addr, first);
  while (!first.done) io.run_one();
  if (first.ec) return nullptr;
  std::shared_ptr<Proxy> entry = first.entry;
  asio::co_spawn(
      io,
      [entry, &holder]() -> asio::awaitable<void> {
        (void)co_await entry->Lock.Acquire();
        holder.emplace(&entry->Lock);
      },
      asio::detached);
  io.poll();
  return holder.has_value() ? entry : nullptr;
}

platform::Request BackendRequest(std::string method, std::string path, std::string addr) {
  platform::Request request;
  request.Method = std::move(method);
  request.RawPath = path;
  request.Path = std::move(path);
  request.Host = "example.test";
  request.RemoteAddr = std::move(addr);
  return request;
}

// A client address used again by a new connection, which lands on another
// worker, finds the entry of the old one. While an exchange on the old
// worker's thread holds it, the new connection's requests wait for the lock
// rather than look at the backend connection that exchange may be changing.
TEST(GetClient, ABusyEntryHeldOnAnotherThreadIsWaitedFor) {
  asio::io_context io;
  AnsweringBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.1:40005";
  std::optional<AsyncLock::Guard> holder;
  std::shared_ptr<Proxy> entry = BusyEntry(io, registry, addr, holder);
  ASSERT_TRUE(entry);

  asio::io_context other;
  std::atomic<bool> got{false};
  bool deferred = true;
  std::shared_ptr<Proxy> found;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        auto [result, ec] = co_await getClient(registry, addr, &deferred);
        found = std::move(result);
        got = true;
      },
      asio::detached);
  auto work = asio::make_work_guard(other);
  std::thread other_worker([&] { other.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got) << "handed over while an exchange on another thread holds it";

  holder.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  work.reset();
  other_worker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(found, entry);
  EXPECT_FALSE(deferred);
  found.reset();
  backend.acceptor.close();
  registry->Clear();
}

// A request that only the backend can answer does not wait for a busy
// entry twice: getClient hands the entry over at once and its exchange does
// the rest under the lock, as getClient would have: an expired connection
// is replaced, and the entry's life extended.
TEST(GetClient, ABusyEntryIsRenewedByTheExchangeItWasLeftTo) {
  asio::io_context io;
  AnsweringBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.1:40003";

  // An exchange holds the lock, and the entry expires under it.
  std::optional<AsyncLock::Guard> holder;
  std::shared_ptr<Proxy> entry = BusyEntry(io, registry, addr, holder);
  ASSERT_TRUE(entry);
  const uint64_t first_serial = entry->Conn->Serial;
  entry->Expried = Now() - 5;

  bool deferred = false;
  bool got = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [found, ec] = co_await getClient(registry, addr, &deferred);
        got = !ec && found == entry;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(got) << "handed over at once";
  EXPECT_TRUE(deferred);

  const platform::Request request = BackendRequest("GET", "/api", addr);
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [exchange, ec] =
            co_await proxy_pass::DoProxy(entry, registry->BackendAddress(), request, "", kEntryLifetime);
        if (ec) co_return;
        (void)co_await exchange->ReadBody();
        status = exchange->StatusCode();
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(status, 0) << "the exchange waits for the holder";
  holder.reset();
  while (status == 0 && io.run_one() > 0) {
  }
  EXPECT_EQ(status, 200);
  EXPECT_NE(entry->Conn->Serial, first_serial) << "the expired connection was replaced";
  EXPECT_EQ(backend.accepted, 2);
  EXPECT_GE(entry->Expried, Now() + kEntryLifetime - 1);
  backend.acceptor.close();
  registry->Clear();
}

// A request whose stream is reset as the entry's lock is handed to it (the
// hand-over done, the exchange not yet resumed) is not sent: the backend
// never sees a request its client gave up on.
TEST(DoProxy, ARequestCancelledAsTheLockReachesItIsNotSent) {
  asio::io_context io;
  AnsweringBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.1:40004";
  std::optional<AsyncLock::Guard> holder;
  std::shared_ptr<Proxy> entry = BusyEntry(io, registry, addr, holder);
  ASSERT_TRUE(entry);

  const platform::Request request = BackendRequest("POST", "/api/order", addr);
  asio::cancellation_signal cancel;
  bool done = false;
  std::error_code result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // As in a stream's handler: cancellation comes back as an error.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto [exchange, ec] =
            co_await proxy_pass::DoProxy(entry, registry->BackendAddress(), request, "qty=1", 0);
        result = ec;
        done = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(done) << "waits for the holder";
  // On the loop, as a reset stream is: the lock's hand-over is queued, then
  // the stream's cancellation arrives before the exchange runs again.
  asio::post(io, [&] {
    holder.reset();
    cancel.emit(asio::cancellation_type::terminal);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(result, proxy_pass::ExchangeError::kCancelled);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend.requests, 0);
  EXPECT_TRUE(entry->Lock.RunIfIdle([] {})) << "the lock was let go of";
  backend.acceptor.close();
  registry->Clear();
}

}  // namespace
}  // namespace server
