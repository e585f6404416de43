/*
 * Feeds canned backend responses to ResponseParser and checks the final state, error, head, body,
 * keep-alive verdict and count of bytes used. Two tables of Case rows, one of responses that must
 * parse and one of those that must fail, drive the parameterized suites. Parse turns a row and one
 * way of cutting its input into an Outcome, which ExpectValid or ExpectInvalid then compares with
 * the row. Each row runs whole, split in two at every offset and byte by byte, so no result may
 * depend on how reads happen to fall. Further tests cover truncated input, bytes that belong to
 * the next response, the error messages and a large response.
 */
#include "proxy_pass/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy_pass {
namespace {

using State = ResponseParser::State;
using Headers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies the map into plain vectors so that it can be compared with a table row by ==. That
// comparison is sensitive to order, both of the names and of the values under one name, so a row
// that lists Content-Type before Content-Length fails even if the parser is right.
Headers ToHeaders(const platform::HeaderMap& map) {
  Headers out;
  for (const auto& [name, values] : map) {
    out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

// One backend response fed whole, in pieces or cut short. Headers are listed
// in the map's key order.
struct Case {
  // Rows use designated initializers, which must follow the order of declaration, so moving a
  // field here breaks the rows that set it. The defaults describe a bodiless HTTP/1.1 response on
  // a connection that stays open, and a row states just what differs.
  std::string name{};
  bool head_request = false;
  std::string input{};
  std::error_code error{};  // empty: the response parses
  // The status of the final response, not of an interim one before it: continue_then_ok sends 100
  // and then 200, and expects 200.
  int status = 0;
  std::string proto = "HTTP/1.1";
  int major = 1, minor = 1;
  // The map as the parser leaves it, not as it was sent. Transfer-Encoding is absent from the
  // expected headers, a Content-Length sent along with chunked is dropped, and so is a Connection
  // header that holds the close token on HTTP/1.1. HTTP/1.0 rows keep theirs. Trailer fields are
  // not added.
  Headers headers{};
  std::string body{};  // also checked for kUnexpectedEof
  // Read for valid rows alone; ExpectInvalid ignores it and demands false, since a connection
  // whose response failed to parse cannot be reused.
  bool keep_alive = true;
  bool until_close = false;  // the body ends only at FeedEof
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as a dump of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The result becomes the last part of the test's name, so within one table the names must be
// unique and made of letters, digits and underscores. GoogleTest refuses a duplicate or a name
// with other characters when it registers the tests.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// What a parser ended with after its pieces were fed and then FeedEof.
struct Outcome {
  // Taken before FeedEof, which may change the state, so it tells whether the bytes alone settled
  // the result or the close did.
  State before_eof = State::kHead;
  State state = State::kHead;
  std::error_code error;
  size_t consumed = 0;
  ResponseHead head;
  std::string body;
  bool keep_alive = false;
  // The head as it stood when the state first left kHead.
  bool head_seen = false;
  // Checked against the same expectations as the final head, so the head has to be complete when
  // the body starts and must still be the same at the end, for example after trailers have been
  // read.
  int early_status = 0;
  Headers early_headers;
};

// Runs one new parser over the pieces in order, then signals the close, and gathers all that the
// checks need. The pieces are views, so the text they point into must outlive the call. A piece
// may be empty, and the list may be too; in that case the parser sees nothing but the close.
Outcome Parse(bool head_request, const std::vector<std::string_view>& pieces) {
  ResponseParser parser(head_request);
  Outcome out;
  for (std::string_view piece : pieces) {
    // Every piece is fed, even after the end, to check nothing more is used.
    out.consumed += parser.Feed(piece);
    State s = parser.state();
    // The state is looked at after a whole piece, so a short response can go from kHead to kDone
    // within one Feed and kBody is never observed; both therefore count as the head being ready.
    // kError does not, so a head that fails to parse leaves head_seen false.
    if (!out.head_seen && (s == State::kBody || s == State::kDone)) {
      out.head_seen = true;
      out.early_status = parser.head().StatusCode;
      out.early_headers = ToHeaders(parser.head().Header);
    }
  }
  out.before_eof = parser.state();
  // Stands for the backend closing the connection, and has to come after before_eof is saved. The
  // checks expect three effects: a finished response stays as it is, a body that runs until the
  // close goes from kBody to kDone, and anything else still under way becomes kUnexpectedEof.
  parser.FeedEof();
  out.state = parser.state();
  out.error = parser.error();
  out.head = parser.head();
  out.body = parser.body();
  out.keep_alive = parser.KeepAlive();
  return out;
}

// Offsets from 0 to s.size() are allowed, and at either end one of the two pieces is empty. "abc"
// at 1 gives "a" and "bc", at 3 it gives "abc" and "". A larger offset would make substr throw
// std::out_of_range.
std::vector<std::string_view> SplitAt(std::string_view s, size_t at) {
  return {s.substr(0, at), s.substr(at)};
}

// An empty input gives an empty list rather than one empty piece, so Parse then makes no call to
// Feed at all.
std::vector<std::string_view> Bytes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

// The ASSERT macros need a function that returns void and leave this function alone, not the test
// that called it. A loop over split points therefore goes on after a bad one, and SCOPED_TRACE
// names the offset of each failure.
void ExpectValid(const Case& c, const Outcome& o) {
  EXPECT_EQ(o.error, std::error_code()) << o.error.message();
  ASSERT_EQ(o.state, State::kDone);
  // A framed response must finish without waiting for the close.
  EXPECT_EQ(o.before_eof, c.until_close ? State::kBody : State::kDone);
  // All bytes of a valid row belong to its response, including interim heads, chunk framing and
  // trailers, so the sum over the pieces must equal the input size however it was cut.
  EXPECT_EQ(o.consumed, c.input.size());
  EXPECT_EQ(o.head.StatusCode, c.status);
  EXPECT_EQ(o.head.Proto, c.proto);
  EXPECT_EQ(o.head.ProtoMajor, c.major);
  EXPECT_EQ(o.head.ProtoMinor, c.minor);
  EXPECT_EQ(ToHeaders(o.head.Header), c.headers);
  EXPECT_EQ(o.body, c.body);
  EXPECT_EQ(o.keep_alive, c.keep_alive);
  // The caller takes the head as soon as the body starts.
  ASSERT_TRUE(o.head_seen);
  EXPECT_EQ(o.early_status, c.status);
  EXPECT_EQ(o.early_headers, c.headers);
}

// Tells two kinds of failure apart. kUnexpectedEof may arise at the close only, while any other
// error must already stand before it. The head and the consumed count are not compared for invalid
// rows.
void ExpectInvalid(const Case& c, const Outcome& o) {
  EXPECT_EQ(o.state, State::kError);
  EXPECT_EQ(o.error, c.error) << o.error.message();
  EXPECT_FALSE(o.keep_alive);
  if (c.error == ReaderError::kUnexpectedEof) {
    // The parser must still have been waiting for more input: kHead if the head was not finished,
    // kBody if the cut came later.
    EXPECT_TRUE(o.before_eof == State::kHead || o.before_eof == State::kBody);
    // What arrived before the cut stays readable after the error. In eof_in_chunk the second chunk
    // announces 6 bytes and delivers 3, so the body is "hello" plus " wo".
    EXPECT_EQ(o.body, c.body);
  } else {
    // Detected from the bytes alone, not from the close.
    EXPECT_EQ(o.before_eof, State::kError);
  }
}

// A new row must hold exactly one final response, and no shorter prefix of it may be complete
// unless the body runs until the close, because EveryTruncation cuts it at each offset. In
// chunked_extensions_trailers the sizes are hex: "a" frames the 10 digits and "1A " the 26
// letters, 36 body bytes in all, while the Content-Length of 3 has no effect. Obsolete line
// folding joins its parts with one blank, and a blank continuation line adds nothing, so
// folded_header yields "first second third".
const Case kValidCases[] = {
    {.name = "crlf_content_length",
     .input = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\n\r\nhello",
     .status = 200,
     .headers = {{"Content-Length", {"5"}}, {"Content-Type", {"text/plain"}}},
     .body = "hello"},
    {.name = "bare_lf_lower_case_names",
     .input = "HTTP/1.1 200 OK\ncontent-type: text/plain\nCONTENT-LENGTH: 5\n"
              "\nhello",
     .status = 200,
     .headers = {{"Content-Length", {"5"}}, {"Content-Type", {"text/plain"}}},
     .body = "hello"},
    {.name = "head_request_with_length",
     .head_request = true,
     .input = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"1234"}}}},
    {.name = "head_request_ignores_framing",
     .head_request = true,
     .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n"
              "Content-Length: x\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"x"}}}},
    {.name = "no_content",
     .input = "HTTP/1.1 204 No Content\r\nServer: b\r\n\r\n",
     .status = 204,
     .headers = {{"Server", {"b"}}}},
    {.name = "no_content_with_zero_length",
     .input = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
     .status = 204,
     .headers = {{"Content-Length", {"0"}}}},
    // A 204 that frames a body may send one: the connection is not reused.
    {.name = "no_content_with_length",
     .input = "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n",
     .status = 204,
     .headers = {{"Content-Length", {"4"}}},
     .keep_alive = false},
    {.name = "no_content_chunked",
     .input = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
     .status = 204,
     .keep_alive = false},
    {.name = "not_modified_with_length",
     .input = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n"
              "Content-Length: 42\r\n\r\n",
     .status = 304,
     .headers = {{"Content-Length", {"42"}}, {"Etag", {"\"v1\""}}}},
    {.name = "chunked",
     .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     .status = 200,
     .body = "hello world"},
    {.name = "chunked_extensions_trailers",
     .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n"
              "Content-Length: 3\r\nX-A: 1\r\n\r\n"
              "a;name=value;flag\r\n0123456789\r\n"
              "1A \r\nabcdefghijklmnopqrstuvwxyz\r\n"
              "0;last\r\nX-Trailer: one\r\n  folded\r\nX-More: two\r\n\r\n",
     .status = 200,
     .headers = {{"X-A", {"1"}}},
     .body = "0123456789abcdefghijklmnopqrstuvwxyz"},
    {.name = "chunked_bare_lf",
     .input = "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
              "003\nabc\n1\n\n\n0000\n\n",
     .status = 200,
     .body = "abc\n"},
    {.name = "length_values_agree",
     .input = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
              "Content-Length: 3, 03 \r\n\r\nabc",
     .status = 200,
     .headers = {{"Content-Length", {"3", "3, 03"}}},
     .body = "abc"},
    {.name = "length_zero",
     .input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"0"}}}},
    {.name = "until_close",
     .input = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
              "<p>\r\n\r\nHTTP/1.1 200 OK\r\n</p>",
     .status = 200,
     .headers = {{"Content-Type", {"text/html"}}},
     .body = "<p>\r\n\r\nHTTP/1.1 200 OK\r\n</p>",
     .keep_alive = false,
     .until_close = true},
    {.name = "until_close_empty_http10",
     .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Connection", {"keep-alive"}}},
     .keep_alive = false,
     .until_close = true},
    {.name = "folded_header",
     .input = "HTTP/1.1 200 OK\r\nX-Long: first\r\n  second \r\n\tthird\r\n"
              " \r\nX-Empty:\r\n\tlate\r\nContent-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"0"}},
                 {"X-Empty", {"late"}},
                 {"X-Long", {"first second third"}}}},
    {.name = "repeated_set_cookie",
     .input = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Other: o\r\n"
              "set-cookie: b=2; Path=/\r\nSET-COOKIE: c=3\r\n"
              "Content-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"0"}},
                 {"Set-Cookie", {"a=1", "b=2; Path=/", "c=3"}},
                 {"X-Other", {"o"}}}},
    {.name = "values_trimmed_odd_names_kept",
     .input = "HTTP/1.1 200 OK\r\nx-pad: \t v a l \t \r\nx{odd}:1\r\n"
              "Empty:\r\ncontent-length:2\r\n\r\nok",
     .status = 200,
     .headers = {{"Content-Length", {"2"}},
                 {"Empty", {""}},
                 {"X-Pad", {"v a l"}},
                 {"x{odd}", {"1"}}},
     .body = "ok"},
    {.name = "close_http11",
     .input = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
              "\r\nok",
     .status = 200,
     .headers = {{"Content-Length", {"2"}}},
     .body = "ok",
     .keep_alive = false},
    {.name = "close_token_in_list",
     .input = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"
              "Connection: foo, CLOSE \r\nContent-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"0"}}},
     .keep_alive = false},
    {.name = "close_lookalike_token",
     .input = "HTTP/1.1 200 OK\r\nConnection: closed, upgrade\r\n"
              "Content-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Connection", {"closed, upgrade"}},
                 {"Content-Length", {"0"}}}},
    {.name = "close_http10",
     .input = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
              "\r\nok",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Connection", {"close"}}, {"Content-Length", {"2"}}},
     .body = "ok",
     .keep_alive = false},
    {.name = "keep_alive_http10",
     .input = "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n"
              "Content-Length: 2\r\n\r\nok",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Connection", {"Keep-Alive"}}, {"Content-Length", {"2"}}},
     .body = "ok"},
    {.name = "http10_defaults_to_close",
     .input = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Content-Length", {"2"}}},
     .body = "ok",
     .keep_alive = false},
    {.name = "http10_keep_alive_and_close",
     .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n"
              "Content-Length: 0\r\n\r\n",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Connection", {"keep-alive, close"}},
                 {"Content-Length", {"0"}}},
     .keep_alive = false},
    {.name = "pragma_adds_cache_control",
     .input = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n"
              "\r\n",
     .status = 200,
     .headers = {{"Cache-Control", {"no-cache"}},
                 {"Content-Length", {"0"}},
                 {"Pragma", {"no-cache"}}}},
    {.name = "pragma_keeps_cache_control",
     .input = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\n"
              "Cache-Control: max-age=60\r\nContent-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Cache-Control", {"max-age=60"}},
                 {"Content-Length", {"0"}},
                 {"Pragma", {"no-cache"}}}},
    {.name = "pragma_first_value_only",
     .input = "HTTP/1.1 200 OK\r\nPragma: x\r\nPragma: no-cache\r\n"
              "Content-Length: 0\r\n\r\n",
     .status = 200,
     .headers = {{"Content-Length", {"0"}}, {"Pragma", {"x", "no-cache"}}}},
    {.name = "continue_then_ok",
     .input = "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .status = 200,
     .headers = {{"Content-Length", {"2"}}},
     .body = "ok"},
    {.name = "early_hints_then_ok",
     .input = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"
              "Content-Length: 7\r\n\r\n"
              "HTTP/1.1 102 Processing\n\n"
              "HTTP/1.0 200 OK\r\nX-Final: 1\r\nContent-Length: 0\r\n\r\n",
     .status = 200,
     .proto = "HTTP/1.0",
     .minor = 0,
     .headers = {{"Content-Length", {"0"}}, {"X-Final", {"1"}}},
     .keep_alive = false},
    {.name = "reason_missing",
     .input = "HTTP/1.1   404\r\nContent-Length: 0\r\n\r\n",
     .status = 404,
     .headers = {{"Content-Length", {"0"}}}},
    {.name = "reason_with_blanks",
     .input = "HTTP/1.1 500  Internal  Error \r\nContent-Length: 0\r\n\r\n",
     .status = 500,
     .headers = {{"Content-Length", {"0"}}}},
    {.name = "other_minor_version",
     .input = "HTTP/1.2 299 Fine\r\nContent-Length: 0\r\n\r\n",
     .status = 299,
     .proto = "HTTP/1.2",
     .minor = 2,
     .headers = {{"Content-Length", {"0"}}}},
    {.name = "version_below_one_never_persists",
     .input = "HTTP/0.9 200 OK\r\nConnection: keep-alive\r\n"
              "Content-Length: 0\r\n\r\n",
     .status = 200,
     .proto = "HTTP/0.9",
     .major = 0,
     .minor = 9,
     .headers = {{"Connection", {"keep-alive"}}, {"Content-Length", {"0"}}},
     .keep_alive = false},
    {.name = "status_above_599",
     .input = "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n",
     .status = 999,
     .headers = {{"Content-Length", {"0"}}}},
};

// Ends with the blank line that closes the head, so text appended to it is read as chunk framing
// from its first byte.
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Adds no framing of its own: the caller writes the size lines, line ends and last chunk, which is
// what lets a row get any of them wrong.
std::string Chunked(std::string_view body) {
  return std::string(kChunkedHead) + std::string(body);
}

// Puts the line right after the status line and supplies its line end and the blank line, so the
// argument must not end in a line break. Several headers can be passed with a line break between
// them, as te_repeated does. The 4 bytes of "body" match a length of 4, so a row such as
// length_plus_sign cannot fail for want of data.
std::string WithHeader(std::string_view line) {
  return "HTTP/1.1 200 OK\r\n" + std::string(line) + "\r\n\r\nbody";
}

// Unless a row expects kUnexpectedEof, its input must contain enough to reveal the error before
// the close. The numeric limits are chosen with care for wraparound: chunk size 10000000000000005
// is 2^64 + 5, which cut to 64 bits would be 5 and fit "hello". 8000000000000000 is 2^63, one more
// than a signed 64-bit integer holds, and the 20 nines of length_overflow exceed 2^64 as well. The
// eof rows state the body received up to the cut.
const Case kInvalidCases[] = {
    {.name = "status_line_empty",
     .input = "\r\nHTTP/1.1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusLine},
    {.name = "status_line_without_blank",
     .input = "HTTP/1.1\r\n\r\n",
     .error = ReaderError::kMalformedStatusLine},
    {.name = "version_lower_case",
     .input = "http/1.1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "version_without_minor",
     .input = "HTTP/1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "version_letters",
     .input = "HTTP/1.x 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "version_empty_major",
     .input = "HTTP/.1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "version_signed",
     .input = "HTTP/+1.1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "version_other_protocol",
     .input = "HTTPS/1.1 200 OK\r\n\r\n",
     .error = ReaderError::kMalformedVersion},
    {.name = "code_short",
     .input = "HTTP/1.1 20 OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_long",
     .input = "HTTP/1.1 2000 OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_letters",
     .input = "HTTP/1.1 2x0 OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_negative",
     .input = "HTTP/1.1 -20 OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_missing",
     .input = "HTTP/1.1 \r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_glued_to_reason",
     .input = "HTTP/1.1 200OK\r\n\r\n",
     .error = ReaderError::kMalformedStatusCode},
    {.name = "code_below_100",
     .input = "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n",
     .error = ReaderError::kUnsupportedStatus},
    {.name = "switching_protocols",
     .input = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
     .error = ReaderError::kUnsupportedStatus},
    {.name = "switching_after_continue",
     .input = "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 101 Switching Protocols\r\n\r\n",
     .error = ReaderError::kUnsupportedStatus},
    {.name = "header_without_colon",
     .input = WithHeader("NoColon"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "header_empty_name",
     .input = WithHeader(": value"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "header_blank_before_colon",
     .input = WithHeader("Content-Length : 4"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "header_tab_before_colon",
     .input = WithHeader("X-A\t: 1"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "header_blank_inside_name",
     .input = WithHeader("X A: 1"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "fold_after_status_line",
     .input = WithHeader(" folded"),
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "fold_first_in_interim",
     .input = "HTTP/1.1 100 Continue\r\n\tfolded\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "bad_header_in_interim",
     .input = "HTTP/1.1 103 Early Hints\r\nbroken\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     .error = ReaderError::kMalformedHeaderLine},
    {.name = "te_gzip",
     .input = WithHeader("Transfer-Encoding: gzip"),
     .error = ReaderError::kUnsupportedTransferEncoding},
    {.name = "te_list",
     .input = WithHeader("Transfer-Encoding: gzip, chunked"),
     .error = ReaderError::kUnsupportedTransferEncoding},
    {.name = "te_repeated",
     .input = WithHeader("Transfer-Encoding: chunked\r\n"
                         "Transfer-Encoding: chunked"),
     .error = ReaderError::kUnsupportedTransferEncoding},
    {.name = "te_identity",
     .input = WithHeader("Transfer-Encoding: identity\r\nContent-Length: 4"),
     .error = ReaderError::kUnsupportedTransferEncoding},
    {.name = "te_empty",
     .input = WithHeader("Transfer-Encoding:"),
     .error = ReaderError::kUnsupportedTransferEncoding},
    {.name = "length_letters",
     .input = WithHeader("Content-Length: abc"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_negative",
     .input = WithHeader("Content-Length: -1"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_plus_sign",
     .input = WithHeader("Content-Length: +4"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_empty",
     .input = WithHeader("Content-Length:"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_values_differ",
     .input = WithHeader("Content-Length: 4\r\nContent-Length: 5"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_parts_differ",
     .input = WithHeader("Content-Length: 4, 5"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_empty_part",
     .input = WithHeader("Content-Length: 4,"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_inner_blank",
     .input = WithHeader("Content-Length: 1 2"),
     .error = ReaderError::kBadContentLength},
    {.name = "length_overflow",
     .input = WithHeader("Content-Length: 99999999999999999999"),
     .error = ReaderError::kBadContentLength},
    {.name = "chunk_size_not_hex",
     .input = Chunked("zz\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_size_empty",
     .input = Chunked("\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_size_leading_blank",
     .input = Chunked(" 5\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_size_signed",
     .input = Chunked("+5\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_size_overflow",
     .input = Chunked("10000000000000005\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_size_above_int64",
     .input = Chunked("8000000000000000\r\nhello\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_data_too_long",
     .input = Chunked("5\r\nhello!\r\n0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "chunk_data_cr_without_lf",
     .input = Chunked("5\r\nhello\rX0\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "trailer_without_colon",
     .input = Chunked("0\r\nbogus\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "trailer_fold_first",
     .input = Chunked("0\r\n folded\r\n\r\n"),
     .error = ReaderError::kMalformedChunk},
    {.name = "eof_before_anything",
     .input = "",
     .error = ReaderError::kUnexpectedEof},
    {.name = "eof_in_head",
     .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
     .error = ReaderError::kUnexpectedEof},
    {.name = "eof_after_interim",
     .input = "HTTP/1.1 100 Continue\r\n\r\n",
     .error = ReaderError::kUnexpectedEof},
    {.name = "eof_in_length_body",
     .input = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
     .error = ReaderError::kUnexpectedEof,
     .body = "hello"},
    {.name = "eof_in_chunk",
     .input = Chunked("5\r\nhello\r\n6\r\n wo"),
     .error = ReaderError::kUnexpectedEof,
     .body = "hello wo"},
    {.name = "eof_before_last_chunk",
     .input = Chunked("5\r\nhello\r\n"),
     .error = ReaderError::kUnexpectedEof,
     .body = "hello"},
    {.name = "eof_in_trailers",
     .input = Chunked("5\r\nhello\r\n0\r\nX-T: 1\r\n"),
     .error = ReaderError::kUnexpectedEof,
     .body = "hello"},
};

// Two fixtures over the same Case type keep the tables apart: a TEST_P runs for the rows of its
// own fixture's table, so valid and invalid rows never meet the wrong checks.
class ResponseParserValid : public testing::TestWithParam<Case> {};
class ResponseParserInvalid : public testing::TestWithParam<Case> {};

// A single Feed must get through everything, interim heads included, without being called again to
// make progress.
TEST_P(ResponseParserValid, WholeInput) {
  const Case& c = GetParam();
  ExpectValid(c, Parse(c.head_request, {c.input}));
}

// The bound is inclusive, so an input of n bytes gives n + 1 runs, the first and last with an
// empty piece. The cuts fall between CR and LF, inside header names and inside numbers: a chunk
// size "1A" that arrives as "1" and "A" must still mean 26.
TEST_P(ResponseParserValid, EverySplitPoint) {
  const Case& c = GetParam();
  for (size_t at = 0; at <= c.input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    ExpectValid(c, Parse(c.head_request, SplitAt(c.input, at)));
  }
}

// Here the parser has to carry its state over every boundary in the same run, which a single split
// does not ask of it.
TEST_P(ResponseParserValid, OneByteAtATime) {
  const Case& c = GetParam();
  ExpectValid(c, Parse(c.head_request, Bytes(c.input)));
}

// A response cut short must never pass as complete: only a body that runs
// until the close may end there.
TEST_P(ResponseParserValid, EveryTruncation) {
  const Case& c = GetParam();
  // Meaningful just for rows that run until the close, where the body is the unframed tail of the
  // input. For until_close that is 72 - 28 = 44, so a cut at 47 is a complete response with the
  // body "<p>". For chunked rows the value is not the end of the head, but the until_close test
  // below keeps it from being used.
  const size_t head_end = c.input.size() - c.body.size();
  // Starts with the empty input and stops one byte short of the full one, which is complete and so
  // no truncation.
  for (size_t at = 0; at < c.input.size(); ++at) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    std::string_view prefix = std::string_view(c.input).substr(0, at);
    Outcome o = Parse(c.head_request, {prefix});
    // At head_end itself the head is complete and the body empty, which is already a valid end.
    // For until_close_empty_http10 head_end equals the input size, so the loop never gets here.
    if (c.until_close && at >= head_end) {
      EXPECT_EQ(o.state, State::kDone);
      EXPECT_EQ(o.body, prefix.substr(head_end));
      EXPECT_FALSE(o.keep_alive);
      continue;
    }
    EXPECT_EQ(o.state, State::kError);
    EXPECT_EQ(o.error, ReaderError::kUnexpectedEof) << o.error.message();
    // Whatever was received must be a true beginning of the body, which would fail if chunk sizes
    // or line ends leaked into it.
    EXPECT_TRUE(c.body.starts_with(o.body)) << o.body;
  }
}

// On a connection that is reused, the bytes after one response belong to the next. The parser must
// stop at the exact end of its own and report by Feed's result how many bytes it took.
TEST_P(ResponseParserValid, LeftoverUntouched) {
  const Case& c = GetParam();
  if (c.until_close) return;  // every byte up to the close is body
  // A 204 without framing headers ends with its head, so the follow-up response is complete
  // without a body or a close.
  constexpr std::string_view kNext = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string stream = c.input + std::string(kNext);

  ResponseParser whole(c.head_request);
  EXPECT_EQ(whole.Feed(stream), c.input.size());
  EXPECT_EQ(whole.state(), State::kDone);
  // A finished parser takes nothing more and does not start over, so each response needs a parser
  // of its own.
  EXPECT_EQ(whole.Feed(kNext), 0u);

  ResponseParser bytewise(c.head_request);
  size_t used = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    // The bytes of the second response are fed as well and must each count 0. That leaves used as
    // the offset at which the next response begins.
    used += bytewise.Feed(std::string_view(stream).substr(i, 1));
  }
  EXPECT_EQ(used, c.input.size());
  EXPECT_EQ(bytewise.body(), c.body);

  // The next exchange starts exactly where this one ended.
  ResponseParser next(false);
  EXPECT_EQ(next.Feed(std::string_view(stream).substr(used)), kNext.size());
  EXPECT_EQ(next.state(), State::kDone);
  EXPECT_EQ(next.head().StatusCode, 204);
}

TEST_P(ResponseParserInvalid, WholeInput) {
  const Case& c = GetParam();
  ExpectInvalid(c, Parse(c.head_request, {c.input}));
}

// When the error lies in the first piece, it has to survive both the feeding of the second piece
// and the close, with the same code. The empty input still gets one run, with two empty pieces.
TEST_P(ResponseParserInvalid, EverySplitPoint) {
  const Case& c = GetParam();
  for (size_t at = 0; at <= c.input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    ExpectInvalid(c, Parse(c.head_request, SplitAt(c.input, at)));
  }
}

// For eof_before_anything there are no bytes to feed, so this checks a new parser that is told of
// the close at once.
TEST_P(ResponseParserInvalid, OneByteAtATime) {
  const Case& c = GetParam();
  ExpectInvalid(c, Parse(c.head_request, Bytes(c.input)));
}

// Runs each TEST_P of the fixture once per row, under names such as
// Cases/ResponseParserValid.WholeInput/crlf_content_length, which can be given to --gtest_filter
// to run one row.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseParserValid,
                         testing::ValuesIn(kValidCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, ResponseParserInvalid,
                         testing::ValuesIn(kInvalidCases), CaseName);

TEST(ResponseParserErrors, CategoryAndMessages) {
  // The enum converts to std::error_code implicitly, which also lets the tables assign a
  // ReaderError to Case::error and ExpectInvalid compare the two.
  std::error_code ec = ReaderError::kMalformedChunk;
  EXPECT_STREQ(ec.category().name(), "backend response");
  EXPECT_EQ(ec, make_error_code(ReaderError::kMalformedChunk));
  EXPECT_NE(ec, make_error_code(ReaderError::kUnexpectedEof));
  std::vector<std::string> seen;
  // Relies on the enumerators running from 1 without gaps up to kUnsupportedStatus; one added
  // after it would not be covered until this bound is moved. 0 is left out because a
  // std::error_code with that value means no error.
  for (int v = 1; v <= static_cast<int>(ReaderError::kUnsupportedStatus); ++v) {
    std::string m = make_error_code(static_cast<ReaderError>(v)).message();
    EXPECT_FALSE(m.empty());
    // Messages must differ from one another, so that a log line identifies the error.
    EXPECT_EQ(std::ranges::count(seen, m), 0) << m;
    seen.push_back(m);
  }
}

// Long lines, many lines and a large chunked body, fed one byte at a time and
// in socket-sized reads. Buffering that rescans the head on each call would
// make the bytewise run take hours instead of moments.
TEST(ResponseParserLarge, LongHeadAndBody) {
  const std::string long_value(1 << 20, 'v');
  std::string input = "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\n";
  constexpr int kLines = 20000;
  // All these lines share one name, so they pile up as 20000 values under a single key rather than
  // as many keys.
  for (int i = 0; i < kLines; ++i) {
    input += "X-Many: " + std::to_string(i) + "\r\n";
  }
  input += "Transfer-Encoding: chunked\r\n\r\n";
  std::string body;
  for (int i = 0; i < 300; ++i) {
    // Sizes cycle from 4093 to 4099, so chunk ends drift against the 4096-byte reads instead of
    // lining up with them. In hex they run from ffd to 1003, so the size line is sometimes three
    // digits long and sometimes four. The changing letter makes a lost or swapped chunk visible in
    // the body.
    std::string chunk(4093 + i % 7, static_cast<char>('a' + i % 26));
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    input += size + chunk + "\r\n";
    body += chunk;
  }
  input += "0\r\n\r\n";

  for (size_t piece : {size_t{1}, size_t{4096}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    ResponseParser parser(false);
    size_t used = 0;
    for (size_t at = 0; at < input.size(); at += piece) {
      // The last piece may be shorter than the rest, since substr stops at the end of the input.
      used += parser.Feed(std::string_view(input).substr(at, piece));
    }
    EXPECT_EQ(used, input.size());
    ASSERT_EQ(parser.state(), State::kDone);
    // EXPECT_TRUE over == keeps a failure from printing two strings of a megabyte each, as
    // EXPECT_EQ would; the body is compared the same way below.
    EXPECT_TRUE(parser.head().Header.Get("X-Long") == long_value);
    const auto* many = parser.head().Header.Find("X-Many");
    // Has to be an ASSERT, because the pointer is dereferenced next.
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->size(), size_t{kLines});
    // With the count above, this shows that the values kept the order in which they arrived: the
    // last one must be "19999".
    EXPECT_EQ(many->back(), std::to_string(kLines - 1));
    EXPECT_TRUE(parser.body() == body);
  }
}

}  // namespace
}  // namespace proxy_pass
