#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler is reset to the default action as it runs and the signal is
// not blocked meanwhile (SA_RESETHAND | SA_NODEFER): raising it again ends
// the process by it. Only PID 1, for which the kernel ignores the default
// action, gets past that.
extern "C" void EndBySignal(int signal_number) {
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace

void EndOnTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = EndBySignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : kEndingSignals) {
    // A signal the process was started with ignored stays ignored, as it
    // would without a handler: `nohup` and a shell's background jobs rely
    // on that for SIGHUP and SIGINT.
    struct sigaction inherited {};
    if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace platform
