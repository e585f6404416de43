// The request the HTTP/2 layer builds from a header block, and its verdict.
//
// The input is a header block in the form of header_block.h (any body after
// it is ignored). Flags: bit 0 the HEADERS frame ended the stream; bits 1-2
// pick the client address.
//
// Checked: a field with CR, LF or NUL, an upper-case field name, a
// pseudo-header after a regular field, an unknown, repeated or missing
// pseudo-header always make the block malformed; an accepted request has a
// token method, canonical token header keys with clean values (no control
// byte other than tab), no connection-specific field, a clean Host, a path
// and query that reassemble the ":path" sent, and the declared length. An
// accepted trailer field is clean too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "header_block.h"
#include "platform/h2_request.h"
#include "platform/router.h"

namespace {

using platform::RequestVerdict;

constexpr std::string_view kRemoteAddrs[] = {"203.0.113.7:51234", "[2001:db8::1]:443",
                                             "127.0.0.1:1", "[::1]:65535"};

bool HasCrLfNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool IsClean(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

const char* VerdictName(RequestVerdict v) {
  switch (v) {
    case RequestVerdict::kOk: return "ok";
    case RequestVerdict::kMalformed: return "malformed";
    case RequestVerdict::kBadRequest: return "400";
    case RequestVerdict::kTooLarge: return "431";
  }
  return "?";
}

// What makes a block malformed whatever else it holds.
const char* MustBeMalformed(const fuzz::HeaderBlock& block) {
  std::set<std::string> pseudo_seen;
  bool regular_seen = false;
  for (const auto& [name, value] : block.fields) {
    if (name.empty()) return "an empty field name";
    if (HasCrLfNul(name) || HasCrLfNul(value)) return "CR, LF or NUL in a field";
    if (name.front() == ':') {
      if (regular_seen) return "a pseudo-header after a regular field";
      if (name != ":method" && name != ":scheme" && name != ":authority" && name != ":path") {
        return "an unknown pseudo-header";
      }
      if (!pseudo_seen.insert(name).second) return "a repeated pseudo-header";
    } else {
      regular_seen = true;
      if (HasUpper(name)) return "an upper-case field name";
      if (!platform::IsToken(name)) return "a field name that is not a token";
    }
  }
  if (!pseudo_seen.contains(":method")) return "no :method";
  return nullptr;
}

void CheckAccepted(const fuzz::HeaderBlock& block, bool end_stream, std::string_view remote,
                   const platform::Request& r) {
  FUZZ_CHECK(platform::IsToken(r.Method), fuzz::Printable(r.Method));
  FUZZ_CHECK(r.Proto == "HTTP/2.0");
  FUZZ_CHECK(r.RemoteAddr == remote);
  FUZZ_CHECK(IsClean(r.Host), "Host " + fuzz::Printable(r.Host));

  std::string sent_path, sent_length, cookie;
  bool has_path = false, has_length = false, has_cookie = false;
  for (const auto& [name, value] : block.fields) {
    if (name == ":path") sent_path = value, has_path = true;
    if (name == "content-length") sent_length = value, has_length = true;
    if (name == "cookie") {
      if (has_cookie) cookie += "; ";
      cookie += value;
      has_cookie = true;
    }
    FUZZ_CHECK(name != "connection" && name != "keep-alive" && name != "proxy-connection" &&
                   name != "transfer-encoding" && name != "upgrade",
               "connection-specific field " + name + " accepted");
    if (name == "te") FUZZ_CHECK(value == "trailers", "te: " + fuzz::Printable(value));
  }

  for (const auto& [key, values] : r.Header) {
    FUZZ_CHECK(platform::IsToken(key), "key " + fuzz::Printable(key));
    FUZZ_CHECK(platform::CanonicalKey(key) == key, "key not canonical: " + key);
    FUZZ_CHECK(!values.empty(), key);
    FUZZ_CHECK(key != "Trailer", "Trailer kept");
    for (const std::string& value : values) {
      FUZZ_CHECK(IsClean(value), key + ": " + fuzz::Printable(value));
    }
  }
  if (has_cookie) {
    const auto* values = r.Header.Find("Cookie");
    FUZZ_CHECK(values && values->size() == 1 && values->front() == cookie,
               "cookie fields not joined: " + fuzz::Printable(cookie));
  }

  if (r.Method == "CONNECT") {
    FUZZ_CHECK(!has_path && r.RawPath.empty() && r.Path.empty());
  } else {
    FUZZ_CHECK(has_path);
    FUZZ_CHECK(IsClean(r.RawPath) && IsClean(r.RawQuery), fuzz::Printable(sent_path));
    if (r.RawPath == "*") {
      FUZZ_CHECK(r.Method == "OPTIONS" && sent_path == "*" && r.Path == "*");
    } else {
      FUZZ_CHECK(r.RawPath.starts_with('/'), fuzz::Printable(sent_path));
      const bool query = sent_path.size() > r.RawPath.size();
      FUZZ_CHECK(r.RawPath + (query ? "?" + r.RawQuery : "") == sent_path,
                 fuzz::Printable(sent_path));
      std::optional<std::string> decoded = platform::PercentDecode(r.RawPath);
      FUZZ_CHECK(decoded && *decoded == r.Path, fuzz::Printable(sent_path));
    }
  }

  if (end_stream) {
    FUZZ_CHECK(r.ContentLength == 0, std::to_string(r.ContentLength));
  } else if (has_length) {
    FUZZ_CHECK(r.ContentLength == platform::ParseContentLength(sent_length) && r.ContentLength >= 0,
               fuzz::Printable(sent_length) + " -> " + std::to_string(r.ContentLength));
  } else {
    FUZZ_CHECK(r.ContentLength == -1, std::to_string(r.ContentLength));
  }

  if (!platform::Route(r)) {
    FUZZ_CHECK(r.Method != "CONNECT" && r.RawPath != "*");
    FUZZ_CHECK(platform::CleanRequestPath(r.Path) == r.Path, fuzz::Printable(r.Path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::HeaderBlock block = fuzz::ParseHeaderBlock(data, size);
  const bool end_stream = block.flags & 1;
  const std::string_view remote = kRemoteAddrs[(block.flags >> 1) & 3];

  platform::H2RequestBuilder builder;
  for (const auto& [name, value] : block.fields) {
    builder.OnField(name, value);
    if (platform::H2RequestBuilder::IsValidTrailerField(name, value)) {
      FUZZ_CHECK(!name.empty() && platform::IsToken(name) && !HasUpper(name) && IsClean(value),
                 "trailer " + fuzz::Printable(name) + ": " + fuzz::Printable(value));
    }
  }
  platform::Request request;
  const RequestVerdict verdict = builder.Finish(end_stream, remote, request);

  if (const char* reason = MustBeMalformed(block)) {
    FUZZ_CHECK(verdict == RequestVerdict::kMalformed,
               std::string(reason) + " gave " + VerdictName(verdict));
  }
  if (verdict == RequestVerdict::kOk) CheckAccepted(block, end_stream, remote, request);
  return 0;
}
