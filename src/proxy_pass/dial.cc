#include "proxy_pass/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.h"
#include "platform/server.h"
#include "proxy_pass/shared_lookups.h"

namespace proxy_pass {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
std::atomic<uint64_t> next_serial{1};

// No delay for small writes, and keep-alive probes every kKeepAliveSeconds.
void ConfigureSocket(tcp::socket& socket) {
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

// Connects the open `socket` to `endpoint`. A connection to a backend on
// the same host is usually made by the time connect() returns, and is then
// taken at once; one still under way is waited for. (A wait that completes
// before the connection is made is waited again.)
asio::awaitable<boost::system::error_code> Connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  using boost::system::error_code;
  const auto system_error = [](int number) { return error_code(number, asio::error::get_system_category()); };
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code();
  if (errno != EINPROGRESS) co_return system_error(errno);
  for (;;) {
    pollfd done{fd, POLLOUT, 0};
    const int ready = ::poll(&done, 1, 0);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) co_return system_error(errno);
    if (ready == 0) {
      std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
      if (ec) co_return ec;
    }
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) co_return system_error(errno);
  co_return error == 0 ? error_code() : system_error(error);
}

using Endpoints = std::vector<tcp::endpoint>;

// The endpoints of `host`. The system resolver runs one lookup at a time per
// event loop, and a lookup once asked for runs to its end even when its
// requester has gone. So dials that come while a lookup of the backend's name
// is under way share its answer: new clients arriving while the name server
// is slow wait for one lookup, not for a queue of them.
asio::awaitable<std::pair<boost::system::error_code, Endpoints>> Resolve(const std::string& address,
                                                                          std::string host,
                                                                          std::string port) {
  using Answer = std::pair<boost::system::error_code, Endpoints>;
  thread_local SharedLookups<Answer> lookups;
  // Named, not a temporary of the co_await's expression: GCC 12 may destroy
  // such temporaries twice.
  auto lookup = [host = std::move(host), port = std::move(port)]() -> asio::awaitable<Answer> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(host, port, kAsTuple);
    Endpoints endpoints;
    for (const auto& result : results) endpoints.push_back(result.endpoint());
    co_return Answer{error, std::move(endpoints)};
  };
  std::optional<Answer> answer = co_await lookups.Get(address, std::move(lookup));
  if (!answer) co_return Answer{asio::error::operation_aborted, {}};
  co_return std::move(*answer);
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
  Endpoints endpoints;
  if (std::optional<tcp::endpoint> numeric = NumericEndpoint(host, port)) {
    endpoints.push_back(*numeric);
  } else {
    auto [resolve_ec, found] = co_await Resolve(address, host, port);
    if (resolve_ec) {
      co_return std::pair{nullptr, "dial tcp: lookup " + host + ": " + platform::ReasonText(resolve_ec.message())};
    }
    endpoints = std::move(found);
  }
  // Each address in turn, until one connects. The error told is the first
  // one's: that of the socket's creation (no descriptor left, say) or of
  // the connect.
  tcp::socket socket(executor);
  std::string failure;
  const tcp::endpoint* connected = nullptr;
  for (const tcp::endpoint& endpoint : endpoints) {
    boost::system::error_code ec;
    socket.close(ec);
    std::string_view step = "socket";
    if (socket.open(endpoint.protocol(), ec); !ec) {
      step = "connect";
      ec = co_await Connect(socket, endpoint);
      if (!ec) {
        connected = &endpoint;
        break;
      }
    }
    if (failure.empty()) {
      failure = "dial tcp " + platform::FormatAddress(endpoint) + ": " + std::string(step) + ": " +
                platform::ReasonText(ec.message());
    }
    // A dial stopped because its request went away tries no further.
    if (ec == asio::error::operation_aborted) break;
  }
  if (connected == nullptr) {
    if (failure.empty()) failure = "dial tcp " + address + ": connect: no address found";
    co_return std::pair{nullptr, failure};
  }
  ConfigureSocket(socket);
  boost::system::error_code ec;
  std::string local = platform::FormatAddress(socket.local_endpoint(ec));
  std::string remote = platform::FormatAddress(*connected);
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
