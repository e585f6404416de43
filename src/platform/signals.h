// How the process answers the signals that ask it to end.
#pragma once

namespace platform {

// SIGTERM, SIGINT and SIGHUP end the process, as their default actions do,
// also where it runs as the first process of a PID namespace (a container
// without an init). There the kernel drops such signals unless a handler is
// installed, so `docker stop` would wait for its SIGKILL and Ctrl-C would do
// nothing. Elsewhere the process still ends by the signal itself; as PID 1
// it exits with status 128 + the signal's number, as a shell reports one.
// A signal ignored when the process started (under `nohup`, say) stays
// ignored.
void EndOnTerminationSignals();

}  // namespace platform
