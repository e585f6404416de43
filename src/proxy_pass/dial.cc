#include "proxy_pass/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/server.h"

namespace proxy_pass {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
std::atomic<uint64_t> next_serial{1};

std::string Lower(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void SetKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// `host` and `port` when both are numbers (an IPv4 or IPv6 address and a
// port); nothing otherwise.
std::optional<tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(value));
}

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<BackendConn>, std::string>> Dial(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // A numeric address is what the resolver would return for it: used as it
  // is, without the resolver's thread.
  std::vector<tcp::endpoint> endpoints;
  if (std::optional<tcp::endpoint> numeric = NumericEndpoint(host, port)) {
    endpoints.push_back(*numeric);
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(host, port, kAsTuple);
    if (resolve_ec) {
      co_return std::pair{nullptr, "dial tcp: lookup " + host + ": " + Lower(resolve_ec.message())};
    }
    for (const auto& result : results) endpoints.push_back(result.endpoint());
  }
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
  if (connect_ec) {
    std::string target = endpoints.empty() ? address : platform::FormatAddress(endpoints.front());
    co_return std::pair{nullptr, "dial tcp " + target + ": connect: " + Lower(connect_ec.message())};
  }
  SetKeepAlive(socket);
  boost::system::error_code ec;
  std::string local = platform::FormatAddress(socket.local_endpoint(ec));
  std::string remote = platform::FormatAddress(endpoint);
  co_return std::pair{std::make_shared<BackendConn>(std::move(socket), next_serial.fetch_add(1),
                                                    std::move(local), std::move(remote)),
                      std::string()};
}

bool Usable(const BackendConn& conn) { return conn.IsOpen() && conn.Reusable; }

bool Probe(BackendConn& conn) {
  if (!Usable(conn)) return false;
  char byte;
  ssize_t n = ::recv(conn.Socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace proxy_pass
