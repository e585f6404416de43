#include "platform/signals.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Reads exactly `size` bytes from `fd` within `timeout_ms`.
bool ReadWithin(int fd, void* out, size_t size, int timeout_ms) {
  char* at = static_cast<char*>(out);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) return false;
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Ending {
  bool ignored = false;  // still running a while after the signal
  int status = 0;        // as waitpid gives it
};

// Starts a process that installs the handlers and waits, as PID 1 of a PID
// namespace of its own when `as_pid1`, with `signal_number` ignored before
// that when `started_ignoring` (as `nohup` starts a program), sends it
// `signal_number` and tells how it ended. Nothing when a PID namespace
// cannot be made here.
std::optional<Ending> SignalAWaitingProcess(int signal_number, bool as_pid1,
                                            bool started_ignoring = false) {
  int ready[2];
  int report[2];
  if (::pipe(ready) != 0 || ::pipe(report) != 0) return std::nullopt;
  // The go-between forks the process (the first of a new namespace when
  // `as_pid1`), reports its pid as seen from here, then how it ended.
  const pid_t go_between = ::fork();
  if (go_between == 0) {
    pid_t target = -1;
    if (as_pid1 && ::unshare(CLONE_NEWPID) != 0) {
      (void)!::write(report[1], &target, sizeof target);
      ::_exit(0);
    }
    target = ::fork();
    if (target == 0) {
      if (started_ignoring) ::signal(signal_number, SIG_IGN);
      EndOnTerminationSignals();
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    (void)!::write(report[1], &target, sizeof target);
    int status = 0;
    ::waitpid(target, &status, 0);
    (void)!::write(report[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  std::optional<Ending> ending;
  pid_t target = -1;
  char byte = 0;
  if (ReadWithin(report[0], &target, sizeof target, 5000) && target > 0 &&
      ReadWithin(ready[0], &byte, 1, 5000)) {
    ::kill(target, signal_number);
    ending.emplace();
    if (!ReadWithin(report[0], &ending->status, sizeof ending->status, 3000)) {
      ending->ignored = true;
      ::kill(target, SIGKILL);
    }
  }
  ::waitpid(go_between, nullptr, 0);
  ::close(ready[0]);
  ::close(report[0]);
  return ending;
}

TEST(EndOnTerminationSignals, EndTheProcessAlsoAsTheFirstOfAPidNamespace) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    std::optional<Ending> ordinary = SignalAWaitingProcess(signal_number, false);
    ASSERT_TRUE(ordinary.has_value());
    ASSERT_FALSE(ordinary->ignored);
    // Ended by the signal itself, as without a handler.
    EXPECT_TRUE(WIFSIGNALED(ordinary->status));
    EXPECT_EQ(WTERMSIG(ordinary->status), signal_number);

    std::optional<Ending> first = SignalAWaitingProcess(signal_number, true);
    if (!first) GTEST_SKIP() << "no PID namespace can be made here";
    ASSERT_FALSE(first->ignored) << "the signal was ignored";
    EXPECT_TRUE(WIFEXITED(first->status));
    EXPECT_EQ(WEXITSTATUS(first->status), 128 + signal_number);
  }
}

TEST(EndOnTerminationSignals, ASignalTheProcessStartedIgnoringStaysIgnored) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    std::optional<Ending> ending = SignalAWaitingProcess(signal_number, false, true);
    ASSERT_TRUE(ending.has_value());
    EXPECT_TRUE(ending->ignored) << "ended with status " << ending->status;
  }
}

}  // namespace
}  // namespace platform
