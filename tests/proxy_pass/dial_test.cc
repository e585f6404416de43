#include "proxy_pass/dial.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace proxy_pass {
namespace {

namespace asio = boost::asio;

// Makes every later socket() of this process fail with EMFILE, as it does
// when no descriptor is left; other calls are untouched (the sanitizers'
// runtimes need descriptors of their own).
bool RefuseSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A dial that cannot make its socket (no descriptor left) says so, rather
// than passing for a cancelled connect. Run in a child process, which alone
// is refused sockets.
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
    // The event loop's own descriptors are made first.
    asio::ip::tcp::socket made_first(io);
    if (RefuseSockets()) {
      io.run();
    } else {
      error = "sockets could not be refused";
    }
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

// A connection that is not made by the time connect() returns is waited
// for. The backend's one-place accept queue is full, so the kernel drops the
// first connection request; the one sent again a second later gets through
// once a place has been freed.
TEST(Dial, AConnectionMadeLaterIsWaitedFor) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  asio::ip::tcp::socket filler(io);
  filler.connect(acceptor.local_endpoint());

  bool done = false;
  std::shared_ptr<BackendConn> conn;
  std::string error;
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::tie(conn, error) = co_await Dial(address);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(done) << "connected while the accept queue was full: " << error;

  asio::ip::tcp::socket first = acceptor.accept();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(conn) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(conn->IsOpen());
  EXPECT_EQ(conn->RemoteAddr, address);
}

}  // namespace
}  // namespace proxy_pass
