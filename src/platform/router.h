// The router in front of the handler: request-target parsing, path cleaning
// and the answers given before any handler runs (redirects of unclean paths,
// CONNECT, OPTIONS *).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.h"

namespace platform {

struct ParsedTarget {
  std::string RawPath;   // as sent, without the query ("*" for the asterisk form)
  std::string RawQuery;  // after the first "?", as sent
  std::string Path;      // percent-decoded RawPath
};

// Parses an origin-form target ("/p?q") or the asterisk form "*". Fails on
// anything else and on malformed percent-escapes.
std::optional<ParsedTarget> ParseTarget(std::string_view target);

// The value of hex digit `c`, or -1 when it is none.
int HexValue(char c);
// Appends byte `c` as "%XX", in upper case.
void AppendEscaped(std::string& out, unsigned char c);

// Percent-decodes `s`; fails on a "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Lexical clean of an absolute path: "" becomes "/", a leading "/" is added,
// repeated "/" collapse, "." segments go, ".." removes the segment before it
// but never climbs above "/". A trailing "/" is dropped unless the result is
// "/" (CleanAbsolutePath) or kept when the input had one (CleanRequestPath).
std::string CleanAbsolutePath(std::string_view path);
std::string CleanRequestPath(std::string_view path);

// Escapes a decoded path for a Location header or a request line: bytes
// outside the unreserved set and "/:@!$&'()*+,;=" become %XX.
std::string EscapePath(std::string_view path);
// True when `raw` is a valid percent-encoded path: only those characters and
// well-formed %XX escapes.
bool IsValidEncodedPath(std::string_view raw);
// Makes an encoded path valid as above with the least change: its %XX escapes
// stay as they are (an encoded "/" stays encoded), every other byte outside
// those characters becomes %XX. A valid path comes back unchanged.
std::string EscapeEncodedPath(std::string_view raw);

// An answer the router gives itself, without the handler.
struct RouterAnswer {
  int status = 200;
  HeaderMap header;
  std::string body;
};

// Decides whether the router answers `request` itself: CONNECT gets 404,
// OPTIONS "*" gets an empty 200, a path that changes under cleaning gets a
// 301 to the cleaned path with the query kept. Otherwise nullopt: the request
// goes to the handler.
std::optional<RouterAnswer> Route(const Request& request);

}  // namespace platform
