// Dialling and probing backend connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy_pass/model.h"

namespace proxy_pass {

// Interval of the TCP keep-alive probes on backend connections.
inline constexpr int kKeepAliveSeconds = 15;

// Connects to `address` ("host:port", the host resolved by the system
// resolver) on the calling coroutine's executor, with no time limit. On
// failure: no connection and the error text ("dial tcp ...: connect: ...").
boost::asio::awaitable<std::pair<std::shared_ptr<BackendConn>, std::string>> Dial(
    std::string address);

// True when `conn` can carry the next exchange: open, left clean by the last
// exchange, and with nothing pending from the backend (a non-blocking peek
// that sees neither end-of-stream, nor stray bytes, nor an error).
bool Probe(BackendConn& conn);

// Probe, with the peek left out when the last one found `conn` usable less
// than 100 ms ago: the local checks still run, and what the peek looks for,
// the backend ending the connection, may as well happen just after a peek.
bool ProbeUnlessRecent(BackendConn& conn);

}  // namespace proxy_pass
