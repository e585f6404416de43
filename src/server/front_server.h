// The running front server: the TLS listener with serveRoot as its handler,
// and the state serveRoot shares between requests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/server.h"
#include "server/serve_root.h"
#include "server/settings.h"

namespace server {

class FrontServer {
 public:
  // Compiles the static path patterns, binds the listen address, loads the
  // certificate and key, then serves. On failure: no server, and the error
  // text (naming the pattern, address or file) for the fatal line.
  static std::pair<std::unique_ptr<FrontServer>, std::string> serveTLS(Settings settings);

  // Stops serving; the backend connections are closed while the worker
  // loops that own their sockets still exist.
  ~FrontServer();

  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return listener_->LocalEndpoint(); }
  Registry& registry() { return *context_.registry; }
  void Wait() { listener_->Wait(); }
  void Stop() { listener_->Stop(); }

 private:
  FrontServer() = default;

  Settings settings_;
  ServeContext context_;
  std::unique_ptr<platform::Server> listener_;
};

}  // namespace server
