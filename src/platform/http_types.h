// The interface between the protocol layers and the handler: one incoming
// request value and one response writer per request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "platform/header_map.h"

namespace platform {

// The whole request body, or the bytes read before `error`.
struct BodyResult {
  std::string data;
  std::error_code error;
};

struct Request {
  std::string Method;
  std::string Proto;       // "HTTP/2.0", "HTTP/1.1", "HTTP/1.0"
  std::string Path;        // percent-decoded, without the query
  std::string RawPath;     // as the client sent it, without the query
  std::string RawQuery;    // after the first "?", as received
  std::string Host;        // ":authority", or the Host header when it is empty
  std::string RemoteAddr;  // "host:port", IPv6 hosts in brackets
  HeaderMap Header;
  int64_t ContentLength = -1;  // -1 when none was declared

  // Reads the whole body. Set by the protocol layer; reading it twice gives
  // an empty body the second time.
  std::function<boost::asio::awaitable<BodyResult>()> ReadBody;
};

// The response writer. Bodies are held whole: the protocol layer sends the
// answer when the handler has finished.
class Response {
 public:
  HeaderMap& Header();

  // Sends the head with the headers as they stand now. A second call is
  // ignored, and header changes after the first call are lost.
  void WriteHeader(int status);
  // Appends to the body; without an earlier WriteHeader the status is 200.
  void Write(std::string_view data);
  void Write(std::string&& data);

  // Protocol-layer side.
  bool HeadWritten() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the head was written (or as they stand now
  // when it never was).
  HeaderMap& SentHeader() { return status_ != 0 ? sent_header_ : header_; }
  std::string& Body() { return body_; }

 private:
  HeaderMap header_;
  HeaderMap sent_header_;
  std::string body_;
  int status_ = 0;
  // WriteHeader moved `header_` into `sent_header_`; Header() copies it back
  // the first time a handler asks for it again, which few do.
  bool header_lent_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// Tries to answer a request whose body is whole and empty without waiting
// for anything: true when it answered `response`, false when the request
// needs the Handler (the response it may have touched is then dropped, and
// the Handler gets a fresh one). Request::ReadBody is not set for it.
using ImmediateHandler = std::function<bool(Request&, Response&)>;

struct Handlers {
  Handler handler;
  ImmediateHandler immediate;  // may be empty
};

}  // namespace platform
