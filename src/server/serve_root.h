// serveRoot: the handler of every request that the router lets through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http_types.h"
#include "server/registry.h"
#include "server/settings.h"
#include "static/static.h"

namespace server {

inline constexpr std::string_view kServerName = "Torvel";

// What serveRoot shares between requests.
struct ServeContext {
  const Settings* settings = nullptr;
  std::shared_ptr<Registry> registry;
  static_files::StaticPaths static_paths;  // compiled from settings->StaticPaths
};

// "Trace-Id": MD5 hex of "<connection serial in hex>-<client address>".
std::string TraceId(uint64_t conn_serial, std::string_view client_addr);

boost::asio::awaitable<void> serveRoot(const ServeContext& context, platform::Request& request,
                                       platform::Response& response);

// What serveRoot does for a whole, bodiless request that needs no waiting:
// its client's backend entry serves at once and the tree or the cache
// answers it. Returns false, with nothing sent, for every other request.
bool serveRootAtOnce(const ServeContext& context, platform::Request& request,
                     platform::Response& response);

}  // namespace server
