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

// True when nothing this process knows of stops `conn` from carrying the
// next exchange: it is open (not closed by us) and was left clean by the
// last one. No system call.
bool Usable(const BackendConn& conn);

// Usable, and the backend has not ended the connection or sent anything
// unasked: a non-blocking peek that sees neither end-of-stream, nor stray
// bytes, nor an error. For the moment just before an exchange.
bool Probe(BackendConn& conn);

}  // namespace proxy_pass
