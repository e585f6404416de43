/*
 * Splits a request target into raw path, query and decoded path, and answers some requests before
 * a handler is involved. Parsing cuts the target at the query first and decodes the path
 * afterwards, failing as a whole on a bad escape. Routing then compares the request's path with
 * its cleaned form: equal means no answer, so the request passes on, and different means a
 * redirect whose target is escaped again from the cleaned text. The functions keep no state
 * between calls, so they depend only on their arguments.
 */
#include "platform/router.h"

#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

// '%' is deliberately absent from the set: EscapePath thus turns a literal one into "%25", while
// the functions that take encoded text test for escapes themselves. '?' is absent too, so a
// decoded one cannot start a query in a Location.
bool IsPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                        // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unsigned parameter matters: a negative char shifted right would index before kHex. Byte 0xE9
// gives 14 and 9, hence "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the input: "%41" has size 3, so i = 0 passes (2 < 3), while "%4"
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, so decoded output is never decoded again: "%2541" yields "%41", not
    // "A".
    i += 2;
  }
  return out;
}

std::optional<ParsedTarget> ParseTarget(std::string_view target) {
  ParsedTarget parsed;
  if (target == "*") {
    parsed.RawPath = parsed.Path = "*";
    return parsed;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) parsed.RawQuery = target.substr(question + 1);
  // Decoding comes after the split, so "/a%3Fb" keeps its '?' in the path instead of starting a
  // query.
  std::optional<std::string> path = PercentDecode(raw_path);
  if (!path) return std::nullopt;
  parsed.RawPath = raw_path;
  parsed.Path = std::move(*path);
  return parsed;
}

std::string CleanAbsolutePath(std::string_view path) {
  // Rooted, so ".." never climbs above "/".
  if (path.starts_with('/')) return CleanPath(path);
  std::string rooted = "/";
  rooted.append(path);
  return CleanPath(rooted);
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = CleanAbsolutePath(path);
  // The root already ends in a slash; without the second test "/" would become "//".
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeEncodedPath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Only the '%' is copied in this step; its two hex digits pass as ordinary path characters in
    // the next rounds. In "%zz" the '%' starts no escape and becomes "%25", giving "%25zz".
    const bool escape_start =
        c == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0;
    if (IsPathChar(c) || escape_start) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool IsValidEncodedPath(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!IsPathChar(c)) {
      return false;
    }
  }
  return true;
}

std::optional<RouterAnswer> Route(const Request& request) {
  if (request.Method == "CONNECT") {
    RouterAnswer answer{404, {}, "404 page not found\n"};
    answer.header.Set("Content-Type", "text/plain; charset=utf-8");
    answer.header.Set("X-Content-Type-Options", "nosniff");
    return answer;
  }
  if (request.RawPath == "*") {
    // Only OPTIONS reaches here with "*"; the protocol layers refuse others.
    RouterAnswer answer{200, {}, {}};
    answer.header.Set("Content-Length", "0");
    return answer;
  }
  std::string cleaned = CleanRequestPath(request.Path);
  if (cleaned == request.Path) return std::nullopt;

  std::string location = EscapePath(cleaned);
  if (!request.RawQuery.empty()) {
    location.push_back('?');
    location.append(request.RawQuery);
  }
  RouterAnswer answer{301, {}, {}};
  if (request.Method == "GET" || request.Method == "HEAD") {
    answer.header.Set("Content-Type", "text/html; charset=utf-8");
    // The query is appended to the location unescaped and may hold quotes or '&', so the text is
    // escaped for the attribute.
    answer.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  // The move empties location, so it has to follow the body that reads it.
  answer.header.Set("Location", std::move(location));
  return answer;
}

}  // namespace platform
