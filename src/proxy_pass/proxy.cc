#include "proxy_pass/proxy.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/cancellation.h"
#include "platform/log.h"
#include "platform/router.h"
#include "proxy_pass/dial.h"

namespace proxy_pass {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class ExchangeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "backend exchange"; }
  std::string message(int value) const override {
    switch (static_cast<ExchangeError>(value)) {
      case ExchangeError::kCancelled: return "exchange cancelled: the client went away";
      case ExchangeError::kDialFailed: return "the backend could not be dialled";
    }
    return "unknown exchange error";
  }
};

bool IsCleanField(std::string_view name, std::string_view value) {
  if (!platform::IsToken(name)) return false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The path as the client sent it, with only the bytes that may not stand in
// an encoded path escaped (the client's own escapes are kept, so an encoded
// "/" reaches the backend encoded): it holds no blank and no control byte.
// The query is kept as received except that blanks and control bytes (which
// would end or bend the request line) are encoded.
std::string RequestTarget(const platform::Request& request) {
  std::string target = platform::EscapeEncodedPath(request.RawPath);
  if (!request.RawQuery.empty()) {
    target.push_back('?');
    for (char c : request.RawQuery) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte == 0x7F) {
        platform::AppendEscaped(target, byte);
      } else {
        target.push_back(c);
      }
    }
  }
  return target;
}

// True for a name a backend may take for the client-address field: the
// gateways of the CGI tradition (WSGI, Rack, PHP) read "_" as "-" and ignore
// case, so a client's "X_Sup3r_Re4l_Ip" would reach them as the address we
// vouch for.
bool NamesClientAddress(std::string_view name) {
  constexpr std::string_view kName = "x-sup3r-re4l-ip";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != kName[i]) return false;
  }
  return true;
}

// Go-style network error text: "write tcp 1.2.3.4:5->6.7.8.9:80: write: broken pipe".
std::string WriteErrorText(const BackendConn& conn, const boost::system::error_code& ec) {
  std::string text = "write tcp " + conn.LocalAddr + "->" + conn.RemoteAddr + ": ";
  if (ec == asio::error::bad_descriptor || !conn.IsOpen()) {
    return text + "use of closed network connection";
  }
  return text + "write: " + platform::ReasonText(ec.message());
}

// Methods whose request may be sent twice with the effect of once (RFC 9110,
// 9.2.2), and so again after a connection failed under it.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

}  // namespace

std::error_code make_error_code(ExchangeError e) {
  static const ExchangeCategory category;
  return {static_cast<int>(e), category};
}

RequestParts makeRequestParts(const platform::Request& request, std::string_view body) {
  // A declared length writes that many bytes. A body sent without one (HTTP/2
  // makes content-length optional) is written whole, with its length, rather
  // than dropped. A declared 0 is passed on: some backends refuse a POST or
  // PUT without a length (411), as HTTP lets them.
  if (request.ContentLength >= 0 && body.size() > static_cast<uint64_t>(request.ContentLength)) {
    body = body.substr(0, static_cast<size_t>(request.ContentLength));
  }
  const bool declared_empty = request.ContentLength == 0 && request.Header.Has("Content-Length");
  const bool with_length = !body.empty() || declared_empty;
  using namespace std::string_view_literals;
  std::string text;
  text.reserve(256);
  text.append(request.Method).append(" "sv).append(RequestTarget(request));
  text.append(" HTTP/1.1\r\n"sv);
  text.append("Host: "sv).append(request.Host).append("\r\n"sv);
  text.append("X-Sup3r-Re4l-Ip: "sv).append(request.RemoteAddr).append("\r\n"sv);
  for (const auto& [stored_key, values] : request.Header) {
    const std::string_view key = stored_key;
    // One Host line only: the one above, built from ":authority".
    if (NamesClientAddress(key) || key == "Content-Length"sv || key == "Host"sv) continue;
    if (values.empty() || !IsCleanField(key, values.front())) continue;
    text.append(key).append(": "sv).append(values.front()).append("\r\n"sv);
  }
  if (with_length) {
    text.append("Content-Length: "sv).append(std::to_string(body.size())).append("\r\n"sv);
  }
  text.append("Connection: Keep-Alive\r\n\r\n"sv);
  return {std::move(text), body};
}

std::string makeRequest(const platform::Request& request, std::string_view body) {
  RequestParts parts = makeRequestParts(request, body);
  parts.head.append(parts.body);
  return std::move(parts.head);
}

Exchange::Exchange(std::shared_ptr<Proxy> proxy, AsyncLock::Guard guard,
                   std::shared_ptr<BackendConn> conn, bool head_request)
    : proxy_(std::move(proxy)),
      guard_(std::move(guard)),
      conn_(std::move(conn)),
      parser_(head_request) {}

Exchange::~Exchange() {
  if (guard_.Held()) Finish(false);
}

awaitable<std::error_code> Exchange::ReadUntil(ResponseParser::State past) {
  using State = ResponseParser::State;
  for (;;) {
    if (consumed_ < buffered_) {
      consumed_ += parser_.Feed(std::string_view(buffer_.data() + consumed_, buffered_ - consumed_));
    }
    State state = parser_.state();
    if (state == State::kError) co_return parser_.error();
    if (state == State::kDone || (past == State::kHead && state != State::kHead)) co_return std::error_code();
    if (consumed_ < buffered_) continue;
    if (platform::IsCancelled(co_await asio::this_coro::cancellation_state)) co_return ExchangeError::kCancelled;
    auto [ec, n] = co_await conn_->Socket.async_read_some(asio::buffer(buffer_), kAsTuple);
    buffered_ = n;
    consumed_ = 0;
    received_ += n;
    if (ec == asio::error::eof) {
      parser_.FeedEof();
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return ExchangeError::kCancelled;
    if (ec) co_return ec;
  }
}

awaitable<std::error_code> Exchange::ReadHead() {
  co_return co_await ReadUntil(ResponseParser::State::kHead);
}

AsyncLock::Guard Exchange::Abandon() {
  conn_->Reusable = false;
  conn_->Close();
  return std::move(guard_);
}

awaitable<platform::BodyResult> Exchange::ReadBody() {
  platform::BodyResult result;
  if (!guard_.Held()) {  // the exchange already ended
    result.error = parser_.error();
    co_return result;
  }
  result.error = co_await ReadUntil(ResponseParser::State::kBody);
  // Bytes after the end of the response mean the backend said more than it
  // framed; they must never be read as the next response.
  Finish(!result.error && consumed_ == buffered_ && parser_.KeepAlive());
  result.data = std::move(parser_.body());
  co_return result;
}

void Exchange::Finish(bool clean) {
  if (clean) {
    conn_->Answered = true;
  } else {
    conn_->Reusable = false;
    conn_->Close();
  }
  guard_.Reset();
}

awaitable<std::pair<std::unique_ptr<Exchange>, std::error_code>> DoProxy(
    std::shared_ptr<Proxy> proxy, std::string_view backend_address,
    const platform::Request& request, std::string_view body, int64_t renew_for) {
  RequestParts text = makeRequestParts(request, body);

  if (platform::IsCancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::pair{nullptr, make_error_code(ExchangeError::kCancelled)};
  }
  if (auto ec = co_await proxy->Lock.Acquire(); ec) {
    co_return std::pair{nullptr, make_error_code(ExchangeError::kCancelled)};
  }
  AsyncLock::Guard guard(&proxy->Lock);
  // The stream may have been reset as the lock was handed to it: a request
  // its client gave up on is not sent.
  if (platform::IsCancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::pair{nullptr, make_error_code(ExchangeError::kCancelled)};
  }
  if (renew_for > 0) {
    if (proxy->DialFailed) co_return std::pair{nullptr, make_error_code(ExchangeError::kDialFailed)};
    // An expired connection is not used again: it is replaced below.
    if (proxy->Conn && proxy->Expried < Now()) {
      proxy->Conn->Close();
    }
  }
  bool may_resend = IsIdempotent(request.Method);
  for (;;) {
    // The backend may have ended the connection while it was idle (getClient
    // only checks what this process knows), or another stream of the same
    // client since, or sent bytes no request asked for (a body with an
    // answer that can carry none, more than its answer framed, a 408 as its
    // idle timeout ran out), which would be read as the next answer: dial a
    // fresh one rather than fail on it. (An entry left to this exchange to
    // renew may hold none at all: its first dial was given up.)
    if (!proxy->Conn || !Probe(*proxy->Conn)) {
      auto [fresh, error] = co_await Dial(std::string(backend_address));
      if (!fresh) co_return std::pair{nullptr, make_error_code(ExchangeError::kDialFailed)};
      proxy->Conn = std::move(fresh);
    }
    if (renew_for > 0) {
      proxy->Expried = Now() + renew_for;
      renew_for = 0;
    }
    std::shared_ptr<BackendConn> conn = proxy->Conn;
    // Only a kept connection can have been closed by the backend's idle
    // timeout as the request left; a fresh one that fails has failed.
    const bool resend_on_failure = may_resend && conn->Answered;
    may_resend = false;

    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(text.head),
                                                       asio::buffer(text.body)};
    auto [write_ec, written] = co_await asio::async_write(conn->Socket, buffers, kAsTuple);
    if (write_ec == asio::error::operation_aborted) {
      conn->Reusable = false;
      conn->Close();
      co_return std::pair{nullptr, make_error_code(ExchangeError::kCancelled)};
    }
    if (write_ec) {
      conn->Reusable = false;
      platform::LogLine(WriteErrorText(*conn, write_ec));
      // The connection is not closed yet: a backend that refuses a request
      // on its head (401, 413) may answer and close before reading the body,
      // which fails the write. Its answer, already here, is read as usual;
      // without one, the read fails at once on the broken connection.
    }

    auto exchange = std::make_unique<Exchange>(proxy, std::move(guard), conn,
                                               request.Method == "HEAD");
    std::error_code ec = co_await exchange->ReadHead();
    if (!ec) co_return std::pair{std::move(exchange), std::error_code()};
    if (resend_on_failure && exchange->NothingReceived() && ec != ExchangeError::kCancelled) {
      guard = exchange->Abandon();
      continue;
    }
    // Dropping the exchange closes its connection.
    co_return std::pair{nullptr, write_ec ? std::error_code(write_ec) : ec};
  }
}

void DoResponseHeader(platform::Response& response, const Exchange& exchange) {
  for (const auto& [key, values] : exchange.Header()) {
    if (key == "Content-Length" || key == "Server" || values.empty()) continue;
    // Every value goes on, in order: Set-Cookie above all may come several
    // times and must reach the client as several fields.
    response.Header().Set(key, values.front());
    for (size_t i = 1; i < values.size(); ++i) response.Header().Add(key, values[i]);
  }
  response.WriteHeader(exchange.StatusCode());
}

}  // namespace proxy_pass
