// The front server. It takes no arguments and reads no environment: its
// settings are compiled in.
#include <csignal>

#include "platform/log.h"
#include "platform/signals.h"
#include "server/front_server.h"

int main() {
  // Writes to a connection the peer has closed must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  platform::EndOnTerminationSignals();
  auto [front, error] = server::FrontServer::serveTLS(server::CompiledSettings());
  if (!front) platform::Fatal(error);
  front->Wait();  // never returns: there is no shutdown path
  return 0;
}
