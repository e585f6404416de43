#include "server/serve_root.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "cache/cache.h"
#include "cache/local_reply.h"
#include "platform/cancellation.h"
#include "platform/http_date.h"
#include "platform/md5.h"
#include "platform/response_completion.h"
#include "proxy_pass/proxy.h"

namespace server {

namespace asio = boost::asio;

namespace {

// How much of a file the answer to `request` needs: a HEAD answer sends no
// body, and its fields depend on the first bytes alone. So a HEAD for a large
// file costs no more than one for a small one.
size_t BytesToRead(const platform::Request& request) {
  return request.Method == "HEAD" ? platform::kBodyBytesAHeadNeeds : platform::kWholeFile;
}

// The static tree answers admitted paths that name a readable file.
bool ServeStatic(const ServeContext& context, const platform::Request& request,
                 platform::Response& response, bool admitted) {
  if (!admitted) return false;
  const Settings& settings = *context.settings;
  static_files::StaticFile file =
      static_files::GetStatic(settings.Root, settings.Index, request.Path, BytesToRead(request));
  if (file.error) return false;
  cache::LocalReply(response, std::move(file.data), file.filename, cache::MakeKey(request.Path));
  return true;
}

// The cache answers "/static/" paths it holds a whole file for.
bool ServeCached(const ServeContext& context, const platform::Request& request,
                 platform::Response& response) {
  if (!cache::IsCacheablePath(request.Path)) return false;
  cache::CacheEntry entry =
      cache::GetCache(context.settings->CacheRoot, request.Path, BytesToRead(request));
  if (entry.error) return false;
  cache::LocalReply(response, std::move(entry.data), request.Path, entry.key);
  return true;
}

// True when the backend applied a content coding (gzip, br, ...) to the
// body: "identity", or nothing, is the only coding that leaves it as it is.
bool IsContentCoded(const platform::HeaderMap& header) {
  return platform::AnyListItem(header.Find("Content-Encoding"), [](std::string_view coding) {
    return !platform::EqualsIgnoreCase(coding, "identity");
  });
}

// True when the answer's Cache-Control holds a directive of one of `names`
// ("private" and "private=Set-Cookie" both count as "private").
bool HasCacheDirective(const platform::HeaderMap& header,
                       std::initializer_list<std::string_view> names) {
  return platform::AnyListItem(header.Find("Cache-Control"), [names](std::string_view directive) {
    const std::string_view name = directive.substr(0, directive.find('='));
    return std::ranges::any_of(
        names, [name](std::string_view wanted) { return platform::EqualsIgnoreCase(name, wanted); });
  });
}

// The value of the answer's first Cache-Control directive named `name`, its
// quotes removed; nothing when there is no such directive.
std::optional<std::string_view> DirectiveValue(const platform::HeaderMap& header,
                                               std::string_view name) {
  std::optional<std::string_view> value;
  platform::AnyListItem(header.Find("Cache-Control"), [name, &value](std::string_view directive) {
    const size_t equals = directive.find('=');
    if (!platform::EqualsIgnoreCase(directive.substr(0, equals), name)) return false;
    std::string_view text = equals == std::string_view::npos ? "" : directive.substr(equals + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    value = text;
    return true;
  });
  return value;
}

// True for a number of seconds above 0 (RFC 9111 delta-seconds).
bool IsPositiveSeconds(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) &&
         text.find_first_not_of('0') != std::string_view::npos;
}

// True when the answer is stale as it arrives: a cache may hand it out again
// only after asking the backend, which this one never does (RFC 9111
// sections 4.2 and 5.2.2.4). That is an answer marked "no-cache" (as
// "Pragma: no-cache" is read), or one whose freshness lifetime is 0: from
// "s-maxage", else "max-age", else "Expires" against "Date". A lifetime that
// cannot be read counts as 0, as an invalid "Expires" (such as "0") means
// the past.
bool IsStaleOnArrival(const platform::HeaderMap& header) {
  if (HasCacheDirective(header, {"no-cache"})) return true;
  std::optional<std::string_view> lifetime = DirectiveValue(header, "s-maxage");
  if (!lifetime) lifetime = DirectiveValue(header, "max-age");
  if (lifetime) return !IsPositiveSeconds(*lifetime);
  const platform::HeaderMap::Values* expires = header.Find("Expires");
  if (expires == nullptr || expires->empty()) return false;
  const std::optional<std::time_t> expiry = platform::ParseHttpDate(expires->front());
  if (!expiry) return true;
  const platform::HeaderMap::Values* date = header.Find("Date");
  std::optional<std::time_t> sent;
  if (date != nullptr && !date->empty()) sent = platform::ParseHttpDate(date->front());
  return *expiry <= sent.value_or(std::time(nullptr));
}

// True when the answer may not be kept for every client: the backend said
// not to keep it ("no-store"), or that it is for this client alone
// ("private"); or the request carried credentials and the backend did not
// say that its answer may be shared all the same (RFC 9111 section 3.5).
bool ForbidsSharedStore(const platform::Request& request, const platform::HeaderMap& header) {
  if (HasCacheDirective(header, {"no-store", "private"})) return true;
  return request.Header.Has("Authorization") &&
         !HasCacheDirective(header, {"public", "s-maxage", "must-revalidate"});
}

// True when the answer depends on request fields other than
// Accept-Encoding ("Vary: *" on anything at all, RFC 9111 section 4.1): the
// cache keys by path alone and would serve one client's variant to all.
// Accept-Encoding alone is harmless here, as coded bodies are never kept.
bool VariesBeyondCoding(const platform::HeaderMap& header) {
  return platform::AnyListItem(header.Find("Vary"), [](std::string_view field) {
    return !platform::EqualsIgnoreCase(field, "Accept-Encoding");
  });
}

// True when the path as sent holds an escaped "/": the backend was asked
// for "/static/a%2Fb.js", which need not be "/static/a/b.js", the decoded
// path the answer would be kept under.
bool HasEscapedSlash(std::string_view raw_path) {
  for (size_t at = raw_path.find('%'); at != std::string_view::npos && at + 2 < raw_path.size();
       at = raw_path.find('%', at + 1)) {
    if (raw_path[at + 1] == '2' && platform::AsciiLower(raw_path[at + 2]) == 'f') return true;
  }
  return false;
}

// Keeps the body of a successful answer to a GET for a "/static/" path. A
// HEAD answer has no body to keep, and what a backend answers to other
// methods (a form handled, an upload stored) is not the asset: kept, it
// would be served to every later GET. A coded body is not kept either: the
// cache holds the body alone, and would later answer with the coded bytes
// as if they were the asset itself. Nor is the answer to a path that names
// another when decoded: any client could then choose what the cache serves
// for it. Nor one the backend marked as not to be kept, or kept for one
// client only, nor one to a request with credentials that the backend did
// not mark as shareable, nor one that varies with request fields: the
// cache serves every client the same. Nor one that is stale as it arrives:
// the cache would serve it without asking the backend again, and the
// local reply tells clients to keep it for a year. Failures change nothing
// the client sees.
void StoreAnswer(const ServeContext& context, const platform::Request& request,
                 const proxy_pass::Exchange& exchange, std::string_view body) {
  if (exchange.StatusCode() != 200 || request.Method != "GET" ||
      !cache::IsCacheablePath(request.Path) || IsContentCoded(exchange.Header()) ||
      ForbidsSharedStore(request, exchange.Header()) || VariesBeyondCoding(exchange.Header()) ||
      IsStaleOnArrival(exchange.Header()) ||
      HasEscapedSlash(request.RawPath)) {
    return;
  }
  (void)cache::SetCache(context.settings->CacheRoot, request.Path, body);
}

}  // namespace

std::string TraceId(uint64_t conn_serial, std::string_view client_addr) {
  // Every answer forwarded over one backend connection carries the same
  // id: the last ones made are kept per worker thread, by serial.
  struct Made {
    uint64_t serial = 0;
    std::string client_addr;
    std::string id;
  };
  constexpr size_t kKept = 64;
  thread_local std::array<Made, kKept> made;
  Made& slot = made[conn_serial % kKept];
  if (!slot.id.empty() && slot.serial == conn_serial && slot.client_addr == client_addr) {
    return slot.id;
  }
  char serial[24];
  auto [end, ec] = std::to_chars(serial, serial + sizeof serial, conn_serial, 16);
  std::string text(serial, end);
  text += '-';
  text.append(client_addr);
  slot = {conn_serial, std::string(client_addr), platform::Md5Hex(text)};
  return slot.id;
}

bool serveRootAtOnce(const ServeContext& context, platform::Request& request,
                     platform::Response& response) {
  // Only a request a local branch may answer is worth the entry's lookup.
  if (request.Proto != "HTTP/2.0") return false;
  const bool admitted = context.static_paths.CheckStaticPath(request.Path);
  if (!admitted && !cache::IsCacheablePath(request.Path)) return false;
  if (!TryGetClient(*context.registry, request.RemoteAddr)) return false;
  response.Header().SetCanonical("Server", std::string(kServerName));
  return ServeStatic(context, request, response, admitted) ||
         ServeCached(context, request, response);
}

asio::awaitable<void> serveRoot(const ServeContext& context, platform::Request& request,
                                platform::Response& response) {
  // The gate: our name on every answer, and HTTP/2 only.
  response.Header().SetCanonical("Server", std::string(kServerName));
  if (request.Proto != "HTTP/2.0") {
    response.WriteHeader(505);
    response.Write(std::string_view("Only HTTP/2.0"));
    co_return;
  }

  // An entry in use is found without starting a coroutine for it. An entry
  // busy with an exchange on this thread is not waited for here: a file
  // from disk needs nothing of it, and a request the backend answers leaves
  // the wait to its exchange, which has to wait for it anyway. So an answer
  // from disk never waits behind a slow backend answer to the same client
  // connection. (An entry held from another worker, which only a reused
  // client address shares, is waited for.)
  const bool admitted = context.static_paths.CheckStaticPath(request.Path);
  bool deferred = false;
  std::shared_ptr<proxy_pass::Proxy> entry = TryGetClient(*context.registry, request.RemoteAddr);
  if (!entry) {
    auto [found, client_ec] = co_await getClient(context.registry, request.RemoteAddr, &deferred);
    if (client_ec) {
      response.WriteHeader(500);
      co_return;
    }
    entry = std::move(found);
  }
  // Errors of the body read are ignored: whatever arrived is used. A client
  // that reset the stream is gone, and nothing is sent on its behalf.
  platform::BodyResult body = co_await request.ReadBody();
  if (platform::IsCancelled(co_await asio::this_coro::cancellation_state)) co_return;

  if (ServeStatic(context, request, response, admitted) || ServeCached(context, request, response)) {
    co_return;
  }

  auto [exchange, proxy_ec] = co_await proxy_pass::DoProxy(
      entry, context.settings->ProxyPass, request, body.data, deferred ? kEntryLifetime : 0);
  if (proxy_ec) {
    // A status that cannot be relayed (101, or below 100) is the backend's
    // fault, not ours.
    response.WriteHeader(proxy_ec == proxy_pass::ReaderError::kUnsupportedStatus ? 502 : 500);
    co_return;
  }
  response.Header().SetCanonical("Trace-Id", TraceId(exchange->ConnSerial(), request.RemoteAddr));
  platform::BodyResult backend_body = co_await exchange->ReadBody();
  if (backend_body.error) {
    response.WriteHeader(500);
    co_return;
  }
  StoreAnswer(context, request, *exchange, backend_body.data);
  proxy_pass::DoResponseHeader(response, *exchange);
  response.Write(std::move(backend_body.data));
}

}  // namespace server
