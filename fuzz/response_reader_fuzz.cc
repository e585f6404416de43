// The backend response parser fed whole and in pieces.
//
// Input layout:
//   byte 0   flags: bit 0 the request was HEAD; bits 1-3 pick the largest
//            piece size (1, 2, 3, 5, 8, 16, 64 or 512 bytes); bit 4 ends the
//            stream (FeedEof) after the last byte.
//   byte 1   seed of the piece sizes
//   rest     the bytes the backend sends
//
// Checked: Feed never claims more than it was given and stops short only at
// the end of the response; once done or failed it takes nothing more; the
// body never holds more bytes than were fed; a response framed by
// Content-Length ends with exactly that many body bytes; and the outcome
// (state, error, bytes used, status line, headers, body, keep-alive) is the
// same whether the bytes came at once or piece by piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "proxy_pass/response_reader.h"

namespace {

using proxy_pass::ResponseParser;
using State = ResponseParser::State;

constexpr size_t kPieceSizes[] = {1, 2, 3, 5, 8, 16, 64, 512};

const char* StateName(State s) {
  switch (s) {
    case State::kHead: return "head";
    case State::kBody: return "body";
    case State::kDone: return "done";
    case State::kError: return "error";
  }
  return "?";
}

struct Outcome {
  State state = State::kHead;
  std::error_code error;
  size_t used = 0;
};

bool Finished(State s) { return s == State::kDone || s == State::kError; }

// Feeds `piece` and checks what Feed itself promises.
size_t FeedChecked(ResponseParser& parser, std::string_view piece) {
  const bool finished_before = Finished(parser.state());
  size_t n = parser.Feed(piece);
  FUZZ_CHECK(n <= piece.size());
  if (finished_before) FUZZ_CHECK(n == 0, "Feed took bytes after the end of the response");
  if (n < piece.size()) {
    FUZZ_CHECK(Finished(parser.state()),
               std::string("Feed stopped short in state ") + StateName(parser.state()));
  }
  return n;
}

// Small deterministic generator for the piece sizes.
struct Splitter {
  uint32_t x;
  size_t max;
  size_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return 1 + x % max;
  }
};

// The Content-Length the parser framed the body by: the first element of the
// first value (all elements agree once the head was accepted).
bool FramedLength(const platform::HeaderMap& header, uint64_t* out) {
  std::string_view v = header.Get("Content-Length");
  v = v.substr(0, v.find(','));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

void CheckParser(const ResponseParser& p, bool head_request, size_t used) {
  const State s = p.state();
  FUZZ_CHECK(p.body().size() <= used, "more body bytes than were fed");
  FUZZ_CHECK((s == State::kError) == static_cast<bool>(p.error()));
  if (s == State::kBody || s == State::kDone) {
    const auto& h = p.head();
    // 1xx heads are skipped, 101 and codes below 100 refused.
    FUZZ_CHECK(h.StatusCode >= 200 && h.StatusCode <= 999, std::to_string(h.StatusCode));
    FUZZ_CHECK(h.ProtoMajor >= 0 && h.ProtoMinor >= 0);
    FUZZ_CHECK(h.Proto.starts_with("HTTP/"), fuzz::Printable(h.Proto));
    FUZZ_CHECK(!h.Header.Has("Transfer-Encoding"), "framing header left for the client");
    const bool bodyless = head_request || h.StatusCode == 204 || h.StatusCode == 304;
    if (bodyless) {
      FUZZ_CHECK(s == State::kDone, "a response without a body is not done after its head");
      FUZZ_CHECK(p.body().empty());
    }
    uint64_t length = 0;
    if (s == State::kDone && !bodyless && FramedLength(h.Header, &length)) {
      FUZZ_CHECK(p.body().size() == length,
                 "body " + std::to_string(p.body().size()) + " bytes, Content-Length " +
                     std::to_string(length));
    }
  }
  if (!Finished(s) || s == State::kError) FUZZ_CHECK(!p.KeepAlive());
}

bool SameHeaders(const platform::HeaderMap& a, const platform::HeaderMap& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second != ib->second) return false;
  }
  return true;
}

void CheckSame(const ResponseParser& whole, const Outcome& w, const ResponseParser& split,
               const Outcome& s, const char* when) {
  const std::string at = std::string(" (") + when + ")";
  FUZZ_CHECK(w.state == s.state,
             std::string("whole: ") + StateName(w.state) + ", pieces: " + StateName(s.state) + at);
  FUZZ_CHECK(w.error == s.error, "whole: " + w.error.message() + ", pieces: " + s.error.message() + at);
  FUZZ_CHECK(w.used == s.used,
             "whole used " + std::to_string(w.used) + ", pieces " + std::to_string(s.used) + at);
  FUZZ_CHECK(whole.body() == split.body(), "bodies differ" + at);
  FUZZ_CHECK(whole.KeepAlive() == split.KeepAlive(), "keep-alive differs" + at);
  if (w.state == State::kBody || w.state == State::kDone) {
    const auto& a = whole.head();
    const auto& b = split.head();
    FUZZ_CHECK(a.StatusCode == b.StatusCode && a.Proto == b.Proto &&
                   a.ProtoMajor == b.ProtoMajor && a.ProtoMinor == b.ProtoMinor,
               "status lines differ" + at);
    FUZZ_CHECK(SameHeaders(a.Header, b.Header), "headers differ" + at);
  }
}

Outcome Snapshot(const ResponseParser& p, size_t used) { return {p.state(), p.error(), used}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const bool head_request = flags & 1;
  const bool eof = flags & 0x10;
  Splitter splitter{0x9E3779B9u ^ (uint32_t{data[1]} * 0x01000193u), kPieceSizes[(flags >> 1) & 7]};
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // All at once.
  ResponseParser whole(head_request);
  const size_t whole_used = FeedChecked(whole, input);
  CheckParser(whole, head_request, whole_used);

  // Piece by piece, each piece in a buffer of its own so that a read past
  // its end is caught. The caller's loop resumes after what Feed used, as
  // the exchange does with its read buffer.
  ResponseParser split(head_request);
  size_t split_used = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    const size_t n = std::min(splitter.Next(), input.size() - pos);
    const std::string piece(input.substr(pos, n));
    const size_t used = FeedChecked(split, piece);
    split_used += used;
    pos += n;
    CheckParser(split, head_request, split_used);
    if (used < n) break;
  }
  CheckSame(whole, Snapshot(whole, whole_used), split, Snapshot(split, split_used), "fed");

  // What a finished parser does with more bytes.
  if (Finished(split.state())) FeedChecked(split, "HTTP/1.1 200 OK\r\n\r\n");

  if (eof) {
    whole.FeedEof();
    split.FeedEof();
    FUZZ_CHECK(Finished(whole.state()), "still open after the end of the stream");
    CheckParser(whole, head_request, whole_used);
    CheckParser(split, head_request, split_used);
    CheckSame(whole, Snapshot(whole, whole_used), split, Snapshot(split, split_used), "after eof");
  }
  return 0;
}
