#include "proxy_pass/dial.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string>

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

}  // namespace
}  // namespace proxy_pass
