#include "proxy_pass/response_reader.h"

#include <algorithm>
#include <limits>

#include "platform/router.h"

namespace proxy_pass {

using platform::EqualsIgnoreCase;

namespace {

class ReaderCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "backend response"; }
  std::string message(int ev) const override {
    switch (static_cast<ReaderError>(ev)) {
      case ReaderError::kMalformedStatusLine: return "malformed status line";
      case ReaderError::kMalformedVersion: return "malformed HTTP version";
      case ReaderError::kMalformedStatusCode: return "malformed status code";
      case ReaderError::kMalformedHeaderLine: return "malformed header line";
      case ReaderError::kBadContentLength: return "bad Content-Length";
      case ReaderError::kUnsupportedTransferEncoding:
        return "unsupported Transfer-Encoding";
      case ReaderError::kMalformedChunk: return "malformed chunked body";
      case ReaderError::kUnexpectedEof: return "unexpected end of stream";
      case ReaderError::kUnsupportedStatus: return "unsupported status code";
    }
    return "unknown backend response error";
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Non-empty run of decimal digits no larger than `max`.
bool ParseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// "HTTP/<major>.<minor>". Components above one million are refused so that
// they fit an int.
bool ParseVersion(std::string_view proto, int* major, int* minor) {
  if (proto == "HTTP/1.1") {
    *major = 1, *minor = 1;
    return true;
  }
  if (proto == "HTTP/1.0") {
    *major = 1, *minor = 0;
    return true;
  }
  constexpr std::string_view kPrefix = "HTTP/";
  if (!proto.starts_with(kPrefix)) return false;
  proto.remove_prefix(kPrefix.size());
  size_t dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  uint64_t maj = 0, min = 0;
  if (!ParseDecimal(proto.substr(0, dot), 1000000, &maj) ||
      !ParseDecimal(proto.substr(dot + 1), 1000000, &min)) {
    return false;
  }
  *major = static_cast<int>(maj);
  *minor = static_cast<int>(min);
  return true;
}

// Splits "name: value". The name must be non-empty and hold no blank, which
// also refuses a blank between the name and the colon.
bool SplitHeaderLine(std::string_view line, std::string_view* name,
                     std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view n = line.substr(0, colon);
  if (std::ranges::any_of(n, IsBlank)) return false;
  *name = n;
  *value = TrimBlanks(line.substr(colon + 1));
  return true;
}

// Whether any comma-separated element of any value equals `token`, ignoring
// case.
bool HasToken(const platform::HeaderMap::Values* values, std::string_view token) {
  return platform::AnyListItem(
      values, [token](std::string_view item) { return EqualsIgnoreCase(item, token); });
}

// Every value and every comma-separated part of it must be the same
// non-negative decimal: differing lengths would let the backend and us
// disagree on where the response ends.
bool ParseContentLength(const platform::HeaderMap::Values& values,
                        uint64_t* out) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  bool seen = false;
  uint64_t length = 0;
  for (std::string_view v : values) {
    while (true) {
      size_t comma = v.find(',');
      uint64_t n = 0;
      if (!ParseDecimal(TrimBlanks(v.substr(0, comma)), kMax, &n)) {
        return false;
      }
      if (seen && n != length) return false;
      seen = true;
      length = n;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  *out = length;
  return seen;
}

}  // namespace

const std::error_category& ReaderCategory() {
  static const ReaderCategoryImpl category;
  return category;
}

std::error_code make_error_code(ReaderError e) {
  return {static_cast<int>(e), ReaderCategory()};
}

ResponseParser::ResponseParser(bool request_was_head)
    : request_was_head_(request_was_head) {}

ResponseParser::State ResponseParser::state() const {
  switch (step_) {
    case Step::kStatusLine:
    case Step::kHeaderLine:
      return State::kHead;
    case Step::kDone:
      return State::kDone;
    case Step::kError:
      return State::kError;
    default:
      return State::kBody;
  }
}

bool ResponseParser::KeepAlive() const {
  return step_ == Step::kDone && keep_alive_;
}

bool ResponseParser::IsLineStep(Step s) {
  return s == Step::kStatusLine || s == Step::kHeaderLine ||
         s == Step::kChunkSize || s == Step::kTrailerLine;
}

void ResponseParser::Fail(ReaderError e) {
  step_ = Step::kError;
  error_ = e;
}

size_t ResponseParser::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size()) {
    std::string_view rest = data.substr(used);
    if (IsLineStep(step_)) {
      size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        line_.append(rest);
        return data.size();
      }
      used += lf + 1;
      // A line that arrived whole is parsed in place; only split lines are
      // copied.
      std::string_view line = rest.substr(0, lf);
      if (!line_.empty()) {
        line_.append(line);
        line = line_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      OnLine(line);
      line_.clear();
      continue;
    }
    switch (step_) {
      case Step::kFixedBody:
      case Step::kChunkData: {
        size_t n = static_cast<size_t>(
            std::min<uint64_t>(remaining_, rest.size()));
        body_.append(rest.substr(0, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          step_ = step_ == Step::kFixedBody ? Step::kDone : Step::kChunkDataEnd;
        }
        break;
      }
      case Step::kChunkDataEnd:
        if (rest[0] == '\r') {
          step_ = Step::kChunkDataLf;
        } else if (rest[0] == '\n') {
          step_ = Step::kChunkSize;
        } else {
          Fail(ReaderError::kMalformedChunk);
        }
        ++used;
        break;
      case Step::kChunkDataLf:
        if (rest[0] == '\n') {
          step_ = Step::kChunkSize;
        } else {
          Fail(ReaderError::kMalformedChunk);
        }
        ++used;
        break;
      case Step::kUntilClose:
        body_.append(rest);
        used = data.size();
        break;
      default:  // kDone, kError
        return used;
    }
  }
  return used;
}

void ResponseParser::FeedEof() {
  switch (step_) {
    case Step::kDone:
    case Step::kError:
      return;
    case Step::kUntilClose:
      step_ = Step::kDone;
      return;
    default:
      Fail(ReaderError::kUnexpectedEof);
  }
}

void ResponseParser::OnLine(std::string_view line) {
  switch (step_) {
    case Step::kStatusLine: return OnStatusLine(line);
    case Step::kHeaderLine: return OnHeaderLine(line);
    case Step::kChunkSize: return OnChunkSizeLine(line);
    case Step::kTrailerLine: return OnTrailerLine(line);
    default: return;
  }
}

// "<proto> <code>[ <reason>]" with one or more blanks after the protocol.
void ResponseParser::OnStatusLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    return Fail(ReaderError::kMalformedStatusLine);
  }
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  uint64_t status = 0;
  if (code.size() != 3 || !ParseDecimal(code, 999, &status)) {
    return Fail(ReaderError::kMalformedStatusCode);
  }
  int major = 0, minor = 0;
  if (!ParseVersion(proto, &major, &minor)) {
    return Fail(ReaderError::kMalformedVersion);
  }
  // 101 would hand the connection over to another protocol, which the
  // caller cannot relay.
  if (status < 100 || status == 101) {
    return Fail(ReaderError::kUnsupportedStatus);
  }
  head_.Proto.assign(proto);
  head_.ProtoMajor = major;
  head_.ProtoMinor = minor;
  head_.StatusCode = static_cast<int>(status);
  interim_ = status < 200;
  has_pending_ = false;
  step_ = Step::kHeaderLine;
}

void ResponseParser::FlushPendingHeader() {
  if (!has_pending_) return;
  head_.Header.Add(pending_name_, std::move(pending_value_));
  has_pending_ = false;
}

void ResponseParser::OnHeaderLine(std::string_view line) {
  if (line.empty()) {
    FlushPendingHeader();
    return EndOfHead();
  }
  if (IsBlank(line.front())) {
    // A folded line; it needs a header to continue.
    if (!has_pending_) return Fail(ReaderError::kMalformedHeaderLine);
    std::string_view more = TrimBlanks(line);
    if (!more.empty()) {
      if (!pending_value_.empty()) pending_value_ += ' ';
      pending_value_.append(more);
    }
    return;
  }
  std::string_view name, value;
  if (!SplitHeaderLine(line, &name, &value)) {
    return Fail(ReaderError::kMalformedHeaderLine);
  }
  FlushPendingHeader();
  pending_name_.assign(name);
  pending_value_.assign(value);
  has_pending_ = true;
}

namespace {

// True when some Content-Length value is not "0" (blanks aside).
bool HasNonZeroLength(const platform::HeaderMap::Values* lengths) {
  if (lengths == nullptr) return false;
  return std::ranges::any_of(*lengths, [](const std::string& v) { return TrimBlanks(v) != "0"; });
}

}  // namespace

void ResponseParser::EndOfHead() {
  if (interim_) {
    // 1xx responses are informational only; the final response follows
    // with a header block of its own.
    head_ = {};
    step_ = Step::kStatusLine;
    return;
  }
  platform::HeaderMap& header = head_.Header;
  const int status = head_.StatusCode;
  const bool at_least_11 =
      head_.ProtoMajor > 1 || (head_.ProtoMajor == 1 && head_.ProtoMinor >= 1);
  const auto* connection = header.Find("Connection");
  const bool close = HasToken(connection, "close");
  if (at_least_11) {
    keep_alive_ = !close;
  } else {
    keep_alive_ = head_.ProtoMajor == 1 && !close &&
                  HasToken(connection, "keep-alive");
  }

  Step next = Step::kDone;
  bool chunked = false;
  if (request_was_head_ || status == 204 || status == 304) {
    // No body whatever the framing headers say. A 204 must not frame one at
    // all: a backend that does may send it anyway, and those bytes would be
    // read as the next response. (A 304, like an answer to HEAD, may give
    // the framing of the body it stands for.)
    if (status == 204 && !request_was_head_ &&
        (header.Has("Transfer-Encoding") || HasNonZeroLength(header.Find("Content-Length")))) {
      keep_alive_ = false;
    }
  } else if (const auto* te = header.Find("Transfer-Encoding")) {
    if (te->size() != 1 || !EqualsIgnoreCase(te->front(), "chunked")) {
      return Fail(ReaderError::kUnsupportedTransferEncoding);
    }
    chunked = true;
    next = Step::kChunkSize;
  } else if (const auto* cl = header.Find("Content-Length")) {
    if (!ParseContentLength(*cl, &remaining_)) {
      return Fail(ReaderError::kBadContentLength);
    }
    next = remaining_ > 0 ? Step::kFixedBody : Step::kDone;
  } else {
    // Only the close of the connection ends this body.
    next = Step::kUntilClose;
    keep_alive_ = false;
  }

  // The caller re-frames the body, so the backend's framing headers must not
  // reach the client.
  header.Del("Transfer-Encoding");
  if (chunked) header.Del("Content-Length");
  if (at_least_11 && close) header.Del("Connection");
  if (header.Get("Pragma") == "no-cache" && !header.Has("Cache-Control")) {
    header.Set("Cache-Control", "no-cache");
  }
  step_ = next;
}

// "<hex size>[;extensions]"; blanks may follow the size.
void ResponseParser::OnChunkSizeLine(std::string_view line) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (line.empty()) return Fail(ReaderError::kMalformedChunk);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t size = 0;
  for (char c : line) {
    int d = platform::HexValue(c);
    if (d < 0 || size > (kMax - static_cast<uint64_t>(d)) / 16) {
      return Fail(ReaderError::kMalformedChunk);
    }
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (size == 0) {
    trailer_seen_ = false;
    step_ = Step::kTrailerLine;
    return;
  }
  remaining_ = size;
  step_ = Step::kChunkData;
}

// Trailer fields are dropped, but they must still look like header lines.
void ResponseParser::OnTrailerLine(std::string_view line) {
  if (line.empty()) {
    step_ = Step::kDone;
    return;
  }
  if (IsBlank(line.front())) {
    if (!trailer_seen_) Fail(ReaderError::kMalformedChunk);
    return;
  }
  std::string_view name, value;
  if (!SplitHeaderLine(line, &name, &value)) {
    return Fail(ReaderError::kMalformedChunk);
  }
  trailer_seen_ = true;
}

}  // namespace proxy_pass
