// serveRoot: the handler of every request that the router lets through.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/http_types.h"
#include "server/settings.h"

namespace server {

inline constexpr std::string_view kServerName = "Torvel";

// What serveRoot needs beyond the request: the settings now, the backend
// registry and the local content tables as they are built.
struct ServeContext {
  const Settings* settings = nullptr;
};

boost::asio::awaitable<void> serveRoot(const ServeContext& context, platform::Request& request,
                                       platform::Response& response);

}  // namespace server
