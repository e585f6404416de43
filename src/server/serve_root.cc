#include "server/serve_root.h"

namespace server {

boost::asio::awaitable<void> serveRoot(const ServeContext& context, platform::Request& request,
                                       platform::Response& response) {
  // The gate: our name on every answer, and HTTP/2 only.
  response.Header().Set("Server", std::string(kServerName));
  if (request.Proto != "HTTP/2.0") {
    response.WriteHeader(505);
    response.Write(std::string_view("Only HTTP/2.0"));
    co_return;
  }
  // Dispatch is not wired yet.
  response.WriteHeader(500);
  co_return;
}

}  // namespace server
