// The exchange of one client request with the backend over the client's
// Proxy entry: the request text, the response head and body, and the copy
// of the response onto the client's answer.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/http_types.h"
#include "proxy_pass/model.h"
#include "proxy_pass/response_reader.h"

namespace proxy_pass {

// Size of the response read buffer, made afresh for every exchange.
inline constexpr size_t kReadBufferSize = 4096;

// The HTTP/1.1 request text for `request`, CRLF line ends: with the declared
// Content-Length's worth of `body`, or, when none was declared, with all of
// `body` and a Content-Length line saying its size.
std::string makeRequest(const platform::Request& request, std::string_view body);

// The same text in two parts, so a large body is written from where it
// lies instead of being copied behind the head: the head up to and including
// the blank line, and the part of `body` that follows it.
struct RequestParts {
  std::string head;
  std::string_view body;
};
RequestParts makeRequestParts(const platform::Request& request, std::string_view body);

// One exchange on an entry's connection. It holds the entry's lock from the
// write of the request until the body has been read (or given up on), so no
// other exchange can start while any part of this response is unread.
class Exchange {
 public:
  Exchange(std::shared_ptr<Proxy> proxy, AsyncLock::Guard guard,
           std::shared_ptr<BackendConn> conn, bool head_request);
  // An exchange dropped before its answer was read to the end closes the
  // connection, which is in the middle of that answer.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int StatusCode() const { return parser_.head().StatusCode; }
  const platform::HeaderMap& Header() const { return parser_.head().Header; }
  uint64_t ConnSerial() const { return conn_->Serial; }

  // Reads the status line and header block. On failure the exchange stays
  // open until it is dropped or abandoned.
  boost::asio::awaitable<std::error_code> ReadHead();
  // True while not one byte of an answer has arrived.
  bool NothingReceived() const { return received_ == 0; }
  // Gives up on the exchange: closes its connection and hands the entry's
  // lock back, so that the request can be sent again on a new connection.
  AsyncLock::Guard Abandon();
  // Reads the body to its end, then releases the entry's lock. On failure
  // returns the bytes read so far with the error.
  boost::asio::awaitable<platform::BodyResult> ReadBody();

 private:
  boost::asio::awaitable<std::error_code> ReadUntil(ResponseParser::State past);
  // Ends the exchange: the connection stays for the next one only after a
  // complete, cleanly framed response with nothing after it.
  void Finish(bool clean);

  std::shared_ptr<Proxy> proxy_;
  AsyncLock::Guard guard_;
  std::shared_ptr<BackendConn> conn_;
  ResponseParser parser_;
  std::array<char, kReadBufferSize> buffer_;
  size_t buffered_ = 0;   // bytes in buffer_
  size_t consumed_ = 0;   // of those, fed to the parser
  size_t received_ = 0;   // bytes read from the connection in all
};

// Errors of the exchange besides the reader's own.
enum class ExchangeError {
  kCancelled = 1,  // the client went away
  kDialFailed,     // the entry needed a new connection, and the dial failed
};
std::error_code make_error_code(ExchangeError e);

// Writes the request text to the entry's connection under the entry's lock
// and reads the response head. A failed write prints the error's text on
// standard output; an answer the backend sent before the write failed (an
// early refusal) is still read and returned. A connection found unusable
// once the lock is held is replaced by a new dial to `backend_address`
// first. When a connection that has carried answers before fails before any
// byte of this answer arrived (the backend closed it as the request left),
// an idempotent request is sent once more on a new dial. With `renew_for`
// seconds, the entry's refresh that getClient left to the exchange is done
// first under the lock: an expired connection is replaced, and the entry
// lives until now + `renew_for` once it holds a usable one. The views and
// the request are used across suspensions: they must outlive the awaitable,
// as they do when it is awaited at once.
boost::asio::awaitable<std::pair<std::unique_ptr<Exchange>, std::error_code>> DoProxy(
    std::shared_ptr<Proxy> proxy, std::string_view backend_address,
    const platform::Request& request, std::string_view body, int64_t renew_for = 0);

// Copies the backend's headers (every value of each, in order, less
// Content-Length and Server) and then its status onto the client's answer,
// replacing what the answer held under the same names.
void DoResponseHeader(platform::Response& response, const Exchange& exchange);

}  // namespace proxy_pass

template <>
struct std::is_error_code_enum<proxy_pass::ExchangeError> : std::true_type {};
