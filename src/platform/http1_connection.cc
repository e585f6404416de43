#include "platform/http1_connection.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/log.h"
#include "platform/response_completion.h"
#include "platform/router.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;
// A request body nobody reads is discarded up to this size to keep the
// connection; past it the connection is closed after the answer.
constexpr uint64_t kMaxDiscardedBody = 256 * 1024;

// The answer to a request head that cannot be read, before the connection
// ends: 431 for one over the size limit, 400 for a malformed one; none when
// the connection closed or failed instead.
std::string_view RefusalOf(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "431 Request Header Fields Too Large";
  }
  for (http::error malformed :
       {http::error::bad_line_ending, http::error::bad_method, http::error::bad_target,
        http::error::bad_version, http::error::bad_field, http::error::bad_value,
        http::error::bad_content_length, http::error::bad_transfer_encoding,
        http::error::bad_obs_fold, http::error::multiple_content_length}) {
    if (ec == malformed) {
      return "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "400 Bad Request";
    }
  }
  return {};
}

// Reads a request head into the server's own types, and counts and drops
// the body, which nobody reads here. (Beast's own field container throws
// on a name or value of 64 KiB or more, far below the head limit.)
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method;
  http::verb verb = http::verb::unknown;
  std::string target;
  unsigned version = 11;
  HeaderMap header;
  uint64_t body_bytes = 0;  // of the body, read and dropped so far

 private:
  void on_request_impl(http::verb method_verb, beast::string_view method_text,
                       beast::string_view request_target, int http_version,
                       beast::error_code&) override {
    verb = method_verb;
    method.assign(method_text.data(), method_text.size());
    target.assign(request_target.data(), request_target.size());
    version = static_cast<unsigned>(http_version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The origin form of an absolute-form target, which HTTP/1.1 servers must
// accept (RFC 9112 section 3.2.2): "https://host:8443/p?q" gives "/p?q" and
// the authority "host:8443"; "https://host" gives "/". Other targets come
// back as they are, with no authority.
std::string OriginForm(std::string_view target, std::string_view& authority) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || !IsAlpha(target[0]) ||
      !std::ranges::all_of(target.substr(0, scheme_end), IsSchemeChar)) {
    return std::string(target);
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  const size_t path_start = rest.find_first_of("/?");
  authority = rest.substr(0, path_start);
  if (path_start == std::string_view::npos) return "/";
  std::string origin = rest[path_start] == '?' ? "/" : "";
  origin.append(rest.substr(path_start));
  return origin;
}

awaitable<void> WriteAnswer(TlsStream& stream, Response& response, bool head_request,
                            unsigned version, bool keep_alive, bool& write_failed) {
  CompletedHead head = CompleteResponse(response, head_request, WireProtocol::kHttp1);
  keep_alive = keep_alive && !head.close_connection;
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(std::to_string(head.status));
  out.push_back(' ');
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(head.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : head.fields) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  // HTTP/1.1 connections persist unless told otherwise; HTTP/1.0 ones end
  // unless told otherwise.
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (head.send_body) out.append(response.Body());
  write_failed = static_cast<bool>(co_await stream.WriteAll(asio::buffer(out)));
}

// Serves requests until the connection is to end. True when it ends after
// an answer sent whole (a refusal included): by a lingering close, so that
// input still arriving (a body left unread) cannot make the kernel reset the
// connection before the client has read the answer.
awaitable<bool> ServeRequests(TlsStream& stream, const std::string& remote_addr,
                              const Handlers& handlers) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (ec) {
      // Closed or failed; or a head we cannot take, which is refused.
      std::string_view refusal = RefusalOf(ec);
      co_return !refusal.empty() && !co_await stream.WriteAll(asio::buffer(refusal));
    }

    Request request;
    request.Method = parser.method;
    request.Proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.RemoteAddr = remote_addr;
    request.Header = std::move(parser.header);
    std::string_view authority;
    const std::string origin_form = OriginForm(parser.target, authority);
    request.Host = std::string(authority.empty() ? request.Header.Get("Host") : authority);
    if (auto length = parser.content_length()) request.ContentLength = static_cast<int64_t>(*length);
    request.ReadBody = []() -> awaitable<BodyResult> { co_return BodyResult{}; };
    const bool head_request = parser.verb == http::verb::head;
    const unsigned version = parser.version;
    bool keep_alive = parser.keep_alive();
    const bool expects_continue = beast::iequals(request.Header.Get("Expect"), "100-continue");

    Response response;
    std::optional<ParsedTarget> target = ParseTarget(origin_form);
    if (!target || (target->RawPath == "*" && request.Method != "OPTIONS")) {
      response.Header().Set("Content-Type", "text/plain; charset=utf-8");
      response.WriteHeader(400);
      response.Write(std::string_view("400 Bad Request"));
      keep_alive = false;
    } else {
      request.RawPath = std::move(target->RawPath);
      request.RawQuery = std::move(target->RawQuery);
      request.Path = std::move(target->Path);
      if (std::optional<RouterAnswer> answer = Route(request)) {
        response.Header() = std::move(answer->header);
        response.WriteHeader(answer->status);
        if (!answer->body.empty()) response.Write(std::move(answer->body));
      } else {
        co_await handlers.handler(request, response);
      }
    }

    // A client that waits for "100 Continue" before sending its body would
    // wait in vain for a body nobody reads: it gets the answer at once, and
    // the connection ends after it.
    if (keep_alive && !parser.is_done() && version >= 11 && expects_continue) keep_alive = false;

    // Nobody reads HTTP/1.x bodies: discard a small one, else close.
    while (keep_alive && !parser.is_done()) {
      auto [read_ec, read] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
      if (read_ec || parser.body_bytes > kMaxDiscardedBody) keep_alive = false;
    }

    bool write_failed = false;
    co_await WriteAnswer(stream, response, head_request, version, keep_alive, write_failed);
    if (write_failed) co_return false;
    if (!keep_alive) co_return true;
  }
}

awaitable<void> Serve(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                      std::shared_ptr<const Handlers> handlers) {
  if (co_await ServeRequests(*stream, remote_addr, *handlers)) {
    co_await stream->LingeringClose();
    co_return;
  }
  boost::system::error_code ignored;
  stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream->lowest_layer().close(ignored);
}

}  // namespace

void ServeHttp1(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                std::shared_ptr<const Handlers> handlers) {
  auto executor = stream->get_executor();
  asio::co_spawn(executor, Serve(std::move(stream), std::move(remote_addr), std::move(handlers)),
                 LogStray("http: unexpected exception"));
}

}  // namespace platform
