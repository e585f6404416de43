/*
 * Feeds lists of HTTP/2 header fields to H2RequestBuilder and checks the verdict and the Request
 * that comes out. Fields go in one by one through OnField, in wire order, and Finish then gives
 * the verdict and fills the caller's Request. Base supplies a valid GET to extend, and Build runs
 * the whole sequence on a new builder. Tests that need to ask the builder something after Finish
 * drive it themselves.
 */
#include "platform/h2_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Extra fields go after the four pseudo-headers, so a regular field added here is in a legal
// position. A case that changes or omits a pseudo-header has to spell out its whole list, since
// adding a second :path would be a duplicate.
Fields Base(Fields extra = {}) {
  Fields fields = {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"},
                   {":path", "/p?q"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// The builder lives for one call, so no state carries over between cases. With end_stream left
// true the request has no body, which matters for any content-length among the fields.
RequestVerdict Build(const Fields& fields, Request& request, bool end_stream = true) {
  H2RequestBuilder builder;
  for (const auto& [name, value] : fields) builder.OnField(name, value);
  return builder.Finish(end_stream, "127.0.0.1:5000", request);
}

TEST(H2Request, VerdictTable) {
  struct Case {
    const char* what;
    Fields fields;
    RequestVerdict verdict;
  };
  const std::string big(600000, 'v');
  // Broken syntax or structure gives kMalformed, while well-formed fields that belong to a single
  // HTTP/1 connection, such as upgrade, give kBadRequest; te passes only as trailers here. The row
  // that sends connection before the upper-case A shows that a kBadRequest field does not settle
  // the verdict, as a later malformed one still overrides it. CONNECT is the exception to the
  // required :scheme and :path: it passes without them and fails when :path is present.
  const Case cases[] = {
      {"plain GET", Base(), RequestVerdict::kOk},
      {"upper-case name", Base({{"X-Up", "1"}}), RequestVerdict::kMalformed},
      {"name with space", Base({{"a b", "1"}}), RequestVerdict::kMalformed},
      {"CR in value", Base({{"a", "x\ry"}}), RequestVerdict::kMalformed},
      {"LF in value", Base({{"a", "x\ny"}}), RequestVerdict::kMalformed},
      {"NUL in value", Base({{"a", std::string("x\0y", 3)}}), RequestVerdict::kMalformed},
      {"DEL in value", Base({{"a", "x\x7fy"}}), RequestVerdict::kMalformed},
      {"tab in value", Base({{"a", "x\ty"}}), RequestVerdict::kOk},
      {"CR in pseudo", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a\rb"}},
       RequestVerdict::kMalformed},
      {"method not a token", {{":method", "G T"}, {":scheme", "https"}, {":path", "/"}},
       RequestVerdict::kMalformed},
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}}, RequestVerdict::kMalformed},
      {"missing :scheme", {{":method", "GET"}, {":path", "/"}}, RequestVerdict::kMalformed},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
       RequestVerdict::kMalformed},
      {"duplicate :path",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/x"}},
       RequestVerdict::kMalformed},
      {"unknown pseudo", Base({{":protocol", "websocket"}}), RequestVerdict::kMalformed},
      {"pseudo after regular",
       {{":method", "GET"}, {"a", "1"}, {":scheme", "https"}, {":path", "/"}},
       RequestVerdict::kMalformed},
      {"path not origin form", {{":method", "GET"}, {":scheme", "https"}, {":path", "x"}},
       RequestVerdict::kMalformed},
      {"bad percent escape", {{":method", "GET"}, {":scheme", "https"}, {":path", "/%zz"}},
       RequestVerdict::kMalformed},
      {"asterisk with GET", {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}},
       RequestVerdict::kMalformed},
      {"asterisk with OPTIONS", {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}},
       RequestVerdict::kOk},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "h:443"}}, RequestVerdict::kOk},
      {"CONNECT with path", {{":method", "CONNECT"}, {":authority", "h:443"}, {":path", "/"}},
       RequestVerdict::kMalformed},
      {"connection", Base({{"connection", "keep-alive"}}), RequestVerdict::kBadRequest},
      {"keep-alive", Base({{"keep-alive", "5"}}), RequestVerdict::kBadRequest},
      {"proxy-connection", Base({{"proxy-connection", "x"}}), RequestVerdict::kBadRequest},
      {"transfer-encoding", Base({{"transfer-encoding", "chunked"}}), RequestVerdict::kBadRequest},
      {"upgrade", Base({{"upgrade", "h2c"}}), RequestVerdict::kBadRequest},
      {"te gzip", Base({{"te", "gzip"}}), RequestVerdict::kBadRequest},
      {"te trailers", Base({{"te", "trailers"}}), RequestVerdict::kOk},
      {"malformed outranks 400", Base({{"connection", "x"}, {"A", "1"}}),
       RequestVerdict::kMalformed},
      {"list above the limit", Base({{"a", big}, {"b", big}}), RequestVerdict::kTooLarge},
      {"bad content-length", Base({{"content-length", "x1"}}), RequestVerdict::kMalformed},
      {"content-length disagree",
       Base({{"content-length", "1"}, {"content-length", "2"}}), RequestVerdict::kMalformed},
  };
  for (const Case& c : cases) {
    Request request;
    EXPECT_EQ(Build(c.fields, request), c.verdict) << c.what;
  }
}

TEST(H2Request, HeaderListLimitCountsNameValueAnd32) {
  // Exactly at the limit passes, one byte over is 431.
  Fields fields = Base();
  // Base costs 42 + 44 + 53 + 41 = 180; :method with GET, for instance, is 7 + 3 + 32. The added
  // field costs 32 plus 1 for its name, so a value of the limit minus 213 bytes lands exactly on
  // the limit.
  uint64_t used = 0;
  for (const auto& [n, v] : fields) used += n.size() + v.size() + 32;
  std::string value(kMaxHeaderListSize - used - 32 - 1, 'v');
  Fields at_limit = fields;
  at_limit.emplace_back("a", value);
  Request request;
  EXPECT_EQ(Build(at_limit, request), RequestVerdict::kOk);
  Fields over = fields;
  over.emplace_back("a", value + "v");
  EXPECT_EQ(Build(over, request), RequestVerdict::kTooLarge);
}

TEST(H2Request, FillsTheRequest) {
  Request request;
  // The repeated names are interleaved to show that order of arrival does not matter for merging:
  // the cookies become one value joined by "; ", while x-two keeps two separate values. The
  // declared length of 0 agrees with the stream ending at the headers.
  ASSERT_EQ(Build(Base({{"cookie", "a=1"},
                        {"x-two", "1"},
                        {"cookie", "b=2"},
                        {"x-two", "2"},
                        {"expect", "100-continue"},
                        {"trailer", "x"},
                        {"content-length", "0"}}),
                  request),
            RequestVerdict::kOk);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Proto, "HTTP/2.0");
  EXPECT_EQ(request.Path, "/p");
  EXPECT_EQ(request.RawQuery, "q");
  EXPECT_EQ(request.Host, "example.com");
  EXPECT_EQ(request.RemoteAddr, "127.0.0.1:5000");
  EXPECT_EQ(request.Header.Get("Cookie"), "a=1; b=2");
  // This must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(request.Header.Find("X-Two"), nullptr);
  EXPECT_EQ(request.Header.Find("X-Two")->size(), 2u);
  EXPECT_FALSE(request.Header.Has("Expect"));
  EXPECT_FALSE(request.Header.Has("Trailer"));
  EXPECT_EQ(request.ContentLength, 0);
}

// The expectation of a 100 is taken off the request, whatever the case of
// its token (Java's client sends "100-Continue"); other expectations stay.
TEST(H2Request, ExpectContinueIsTakenOff) {
  struct Case {
    std::optional<std::string> expect;
    bool taken;
  } cases[] = {
      {"100-continue", true}, {"100-Continue", true}, {"100-CONTINUE", true},
      {"100-continue-ish", false}, {"something", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Build would discard the builder, and ExpectsContinue has to be asked on it after Finish.
    H2RequestBuilder builder;
    Fields fields = Base();
    if (c.expect) fields.emplace_back("expect", *c.expect);
    for (const auto& [name, value] : fields) builder.OnField(name, value);
    Request request;
    ASSERT_EQ(builder.Finish(false, "127.0.0.1:5000", request), RequestVerdict::kOk);
    const std::string what = c.expect.value_or("no expect");
    EXPECT_EQ(builder.ExpectsContinue(), c.taken) << what;
    // The header remains only if it was sent and not taken, so the row without a value expects
    // none.
    EXPECT_EQ(request.Header.Has("Expect"), c.expect && !c.taken) << what;
  }
}

TEST(H2Request, DeclaredLengthAndHostFallback) {
  struct Case {
    Fields fields;
    bool end_stream;
    // With no content-length, an open stream gives -1 for unknown and an ended one gives 0.
    int64_t length;
    // :authority wins over host, host fills in when it is absent, and with neither the request
    // still passes with an empty Host.
    const char* host;
  } cases[] = {
      {{{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {"host", "h.example"}},
       false, -1, "h.example"},
      {{{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {"content-length", "5"}},
       false, 5, ""},
      {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"},
        {"host", "b"}},
       true, 0, "a"},
  };
  for (const Case& c : cases) {
    Request request;
    ASSERT_EQ(Build(c.fields, request, c.end_stream), RequestVerdict::kOk);
    EXPECT_EQ(request.ContentLength, c.length);
    EXPECT_EQ(request.Host, c.host);
  }
  // A declared length with END_STREAM on HEADERS cannot be met.
  Request request;
  EXPECT_EQ(Build(Base({{"content-length", "5"}}), request, true), RequestVerdict::kMalformed);
}

}  // namespace
}  // namespace platform
