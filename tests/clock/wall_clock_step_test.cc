// The wall clock may be stepped under a running server (NTP correcting a
// fast clock, a virtual machine resumed). Backend connections must live and
// be let go of by elapsed time all the same. This binary moves its own view
// of the wall clock: it defines time() and clock_gettime(), which take
// precedence over the C library's, and shifts the real-time clocks by
// `wall_clock_shift` seconds.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/registry.h"
#include "support/answering_backend.h"

namespace {

std::atomic<time_t> wall_clock_shift{0};

bool IsWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  const int result = static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
  if (result == 0 && IsWallClock(clock)) now->tv_sec += wall_clock_shift.load();
  return result;
}

extern "C" time_t time(time_t* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

namespace server {
namespace {

namespace asio = boost::asio;
using proxy_pass::Proxy;
using testing_support::AnsweringBackend;

constexpr time_t kDay = 24 * 60 * 60;

std::shared_ptr<Proxy> GetClientNow(asio::io_context& io, const std::shared_ptr<Registry>& registry,
                                    const std::string& addr) {
  std::shared_ptr<Proxy> entry;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [found, ec] = co_await getClient(registry, addr);
        entry = std::move(found);
        done = true;
      },
      asio::detached);
  while (!done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  return entry;
}

class WallClockStep : public ::testing::Test {
 protected:
  void TearDown() override { wall_clock_shift = 0; }
};

// An entry left alone after the wall clock went back a day is still closed
// about 11 seconds after its last use, not a day later.
TEST_F(WallClockStep, BackwardsAnEntryLeftAloneIsStillClosedInSeconds) {
  asio::io_context io;
  AnsweringBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.7:40001";
  ASSERT_TRUE(GetClientNow(io, registry, addr));
  const auto last_use = std::chrono::steady_clock::now();
  wall_clock_shift = -kDay;

  while (registry->Find(addr) &&
         std::chrono::steady_clock::now() - last_use < std::chrono::seconds(3 * kEntryLifetime)) {
    io.run_one_for(std::chrono::seconds(1));
  }
  EXPECT_FALSE(registry->Find(addr)) << "still kept "
                                     << std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - last_use)
                                            .count()
                                     << " s after its last use";
  registry->Clear();
}

// A step forwards does not make a connection in use look expired: the next
// request reuses it instead of dialling again.
TEST_F(WallClockStep, ForwardsAConnectionInUseIsKept) {
  asio::io_context io;
  AnsweringBackend backend(io);
  auto registry = std::make_shared<Registry>(backend.Address());
  const std::string addr = "192.0.2.7:40002";
  std::shared_ptr<Proxy> first = GetClientNow(io, registry, addr);
  ASSERT_TRUE(first);
  wall_clock_shift = kDay;

  std::shared_ptr<Proxy> second = GetClientNow(io, registry, addr);
  ASSERT_EQ(second, first);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend.accepted, 1) << "dialled again";
  registry->Clear();
}

}  // namespace
}  // namespace server
