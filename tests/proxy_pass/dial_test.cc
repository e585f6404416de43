#include "proxy_pass/dial.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace proxy_pass {
namespace {

namespace asio = boost::asio;

// With every descriptor taken, the dial fails on making its socket and says
// so, rather than passing for a cancelled connect. Run in a child process,
// whose descriptor limit is its own.
TEST(Dial, ASocketThatCannotBeMadeIsToldAsSuch) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    asio::io_context io;
    std::string error = "no answer";
    asio::co_spawn(
        io,
        [&error]() -> asio::awaitable<void> {
          auto [conn, text] = co_await Dial("127.0.0.1:9");
          error = conn ? "connected" : text;
        },
        asio::detached);
    // The event loop's own descriptors are made before they run out.
    asio::ip::tcp::socket made_first(io);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    const bool exhausted = errno == EMFILE;
    io.run();
    if (!exhausted) error = "the descriptors could not be used up";
    (void)!::write(report[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string error;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(error, "dial tcp 127.0.0.1:9: socket: too many open files");
}

}  // namespace
}  // namespace proxy_pass
