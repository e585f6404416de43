// The HTTP/1.1 request text sent to the backend, for every request the
// HTTP/2 layer hands to the handler.
//
// The input is a header block in the form of header_block.h; it goes
// through H2RequestBuilder and the router exactly as on a connection, so
// only requests that reach the handler are turned into text. Flags: bit 0
// the HEADERS frame ended the stream; bits 1-2 pick the client address.
//
// Checked, on the head (up to the first blank line): the request line is
// "METHOD TARGET HTTP/1.1" with a TARGET free of blanks and control bytes
// that decodes to the request's path; then "Host: ", "X-Sup3r-Re4l-Ip: "
// with the client address, one line per header key other than Host,
// X-Sup3r-Re4l-Ip and Content-Length (its first value), "Content-Length: "
// with the length of the body sent iff a body is sent or the client declared
// a length of 0, and
// "Connection: Keep-Alive"; every line ended by CRLF, and no other CR, LF or
// NUL anywhere in it. After the blank
// line: the first ContentLength bytes of the body when a length was
// declared, the whole body when none was, or nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "header_block.h"
#include "platform/h2_request.h"
#include "platform/router.h"
#include "proxy_pass/proxy.h"

namespace {

constexpr std::string_view kRemoteAddrs[] = {"203.0.113.7:51234", "[2001:db8::1]:443",
                                             "127.0.0.1:1", "[::1]:65535"};

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t end = s.find("\r\n");
    lines.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 2);
  }
  return lines;
}

// The client-address field in the spellings a backend may read as it: any
// case, "_" for "-".
bool NamesClientAddress(std::string_view key) {
  constexpr std::string_view kField = "x-sup3r-re4l-ip";
  if (key.size() != kField.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i] == '_' ? '-' : key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kField[i]) return false;
  }
  return true;
}

void CheckTarget(const platform::Request& request, std::string_view target) {
  const std::string shown = fuzz::Printable(target);
  FUZZ_CHECK(!target.empty(), "empty request target");
  for (unsigned char c : target) {
    FUZZ_CHECK(c > 0x20 && c != 0x7f, "blank or control byte in the request target: " + shown);
  }
  // The backend must see the resource the client named.
  size_t question = target.find('?');
  std::optional<std::string> path = platform::PercentDecode(target.substr(0, question));
  FUZZ_CHECK(path.has_value(), "malformed escape in the request target: " + shown);
  FUZZ_CHECK(*path == request.Path, "target " + shown + " decodes to " + fuzz::Printable(*path) +
                                        ", request path " + fuzz::Printable(request.Path));
  FUZZ_CHECK((question != std::string_view::npos) == !request.RawQuery.empty(),
             "query lost or invented: " + shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeaderBlock block = fuzz::ParseHeaderBlock(data, size);
  const bool end_stream = block.flags & 1;
  const std::string_view remote = kRemoteAddrs[(block.flags >> 1) & 3];

  platform::H2RequestBuilder builder;
  for (const auto& [name, value] : block.fields) builder.OnField(name, value);
  platform::Request request;
  if (builder.Finish(end_stream, remote, request) != platform::RequestVerdict::kOk) return 0;
  if (platform::Route(request)) return 0;  // answered before any handler runs

  const std::string body = end_stream ? std::string() : block.body;
  const std::string text = proxy_pass::makeRequest(request, body);

  const size_t blank = text.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos, "no blank line after the head");
  const std::string_view head = std::string_view(text).substr(0, blank);
  const std::string_view sent_body = std::string_view(text).substr(blank + 4);
  FUZZ_CHECK(head.find('\0') == std::string_view::npos, "NUL in the head: " + fuzz::Printable(head));

  const std::vector<std::string_view> lines = SplitLines(head);
  for (std::string_view l : lines) {
    FUZZ_CHECK(l.find_first_of("\r\n") == std::string_view::npos,
               "bare CR or LF in a line: " + fuzz::Printable(l));
  }
  size_t i = 0;
  auto next = [&]() -> std::string_view {
    FUZZ_CHECK(i < lines.size(), "head ends early: " + fuzz::Printable(head));
    return lines[i++];
  };

  // Request line.
  std::string_view line = next();
  const std::string method_sp = request.Method + " ";
  FUZZ_CHECK(line.starts_with(method_sp) && line.ends_with(" HTTP/1.1"),
             "request line " + fuzz::Printable(line));
  FUZZ_CHECK(line.size() >= method_sp.size() + 9, "request line " + fuzz::Printable(line));
  CheckTarget(request, line.substr(method_sp.size(), line.size() - method_sp.size() - 9));

  line = next();
  FUZZ_CHECK(line == "Host: " + request.Host, "host line " + fuzz::Printable(line));
  line = next();
  FUZZ_CHECK(line == "X-Sup3r-Re4l-Ip: " + request.RemoteAddr,
             "client address line " + fuzz::Printable(line));

  for (const auto& [key, values] : request.Header) {
    if (key == "Host" || NamesClientAddress(key) || key == "Content-Length") continue;
    FUZZ_CHECK(!values.empty());
    line = next();
    FUZZ_CHECK(line == key + ": " + values.front(),
               "expected the " + fuzz::Printable(key) + " line, got " + fuzz::Printable(line));
  }

  std::string expected_body =
      request.ContentLength >= 0 ? body.substr(0, static_cast<size_t>(request.ContentLength))
                                 : body;
  const bool declared_empty = request.ContentLength == 0 && request.Header.Has("Content-Length");
  if (!expected_body.empty() || declared_empty) {
    line = next();
    FUZZ_CHECK(line == "Content-Length: " + std::to_string(expected_body.size()),
               "length line " + fuzz::Printable(line));
  }
  line = next();
  FUZZ_CHECK(line == "Connection: Keep-Alive", "last line " + fuzz::Printable(line));
  FUZZ_CHECK(i == lines.size(), "extra line " + fuzz::Printable(lines[i]));

  FUZZ_CHECK(sent_body == expected_body, "body " + std::to_string(sent_body.size()) +
                                             " bytes, expected " +
                                             std::to_string(expected_body.size()));
  return 0;
}
