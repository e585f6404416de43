/*
 * Builds responses by hand, passes them through CompleteResponse and checks the head that comes
 * out: status, fields, and the flags for sending a body and closing the connection. The order of
 * calls on a Response matters, because the status write fixes the headers as they stand then. The
 * resulting fields are copied into a multimap, where lookups are case-sensitive and duplicates can
 * be counted, so the tests also pin how names are spelled and that a date occurs once.
 */
#include "platform/response_completion.h"

#include <gtest/gtest.h>

#include <map>

namespace platform {
namespace {

using FieldMap = std::multimap<std::string, std::string>;

// Copies names and values into strings of its own, so a caller may pass a temporary CompletedHead
// and keep the map.
FieldMap Fields(const CompletedHead& head) { return {head.fields.begin(), head.fields.end()}; }

// The first value of field `name`, or "(missing)".
std::string First(const FieldMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? "(missing)" : it->second;
}

TEST(CompleteResponse, LengthOnlyUpToTheStreamBuffer) {
  // A body of 4096 bytes still gets a length, one of 4097 gets none. A HEAD answer reports what
  // was written, 10 here, but nothing when no body was written, where the same GET gets "0".
  // Statuses 204 and 304 get none either.
  struct Case {
    size_t body;
    bool head_request;
    int status;
    const char* length;  // nullptr: none
  } cases[] = {
      {0, false, 200, "0"},        {1, false, 200, "1"},
      {4096, false, 200, "4096"},  {4097, false, 200, nullptr},
      {10, true, 200, "10"},       {0, true, 200, nullptr},
      {0, false, 204, nullptr},    {0, false, 304, nullptr},
  };
  for (const Case& c : cases) {
    Response response;
    response.WriteHeader(c.status);
    if (c.body > 0) response.Write(std::string(c.body, 'a'));
    auto fields = Fields(CompleteResponse(response, c.head_request, WireProtocol::kHttp2));
    auto it = fields.find("content-length");
    if (c.length == nullptr) {
      EXPECT_EQ(it, fields.end()) << c.body;
    } else {
      // Ends the test when the field is missing, since the next line dereferences the iterator.
      ASSERT_NE(it, fields.end()) << c.body;
      EXPECT_EQ(it->second, c.length);
    }
  }
}

TEST(CompleteResponse, DateSniffAndLowerCase) {
  Response response;
  response.Header().Set("X-Custom", "1");
  // Writing a body without WriteHeader first implies status 200, checked below.
  response.Write(std::string_view("<html><body>hi"));
  CompletedHead head = CompleteResponse(response, false, WireProtocol::kHttp2);
  auto fields = Fields(head);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.send_body);
  EXPECT_EQ(First(fields, "x-custom"), "1");
  EXPECT_EQ(First(fields, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(fields.count("date"), 1u);

  Response dated;
  dated.Header().Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  // The body would be sniffed as HTML, so "x/y" in the result shows that a type already set wins.
  dated.Header().Set("Content-Type", "x/y");
  dated.Write(std::string_view("<html>"));
  auto dated_fields = Fields(CompleteResponse(dated, false, WireProtocol::kHttp2));
  EXPECT_EQ(First(dated_fields, "date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(dated_fields.count("date"), 1u);
  EXPECT_EQ(First(dated_fields, "content-type"), "x/y");

  Response empty;
  empty.WriteHeader(500);
  EXPECT_EQ(Fields(CompleteResponse(empty, false, WireProtocol::kHttp2)).count("content-type"), 0u);
}

TEST(CompleteResponse, ConnectionSpecificFieldsNeverReachHttp2) {
  Response response;
  // Dropped as a field like the others, but it still has an effect: it sets close_connection.
  response.Header().Set("Connection", "close");
  response.Header().Set("Keep-Alive", "timeout=5");
  response.Header().Set("Proxy-Connection", "x");
  response.Header().Set("Transfer-Encoding", "chunked");
  response.Header().Set("Upgrade", "h2c");
  response.Header().Set("TE", "trailers");
  // A CR LF inside a value could start a header line of its own in HTTP/1; the loop below expects
  // the whole field to be gone.
  response.Header().Set("X-Bad", "a\r\nInjected: 1");
  response.WriteHeader(200);
  CompletedHead head = CompleteResponse(response, false, WireProtocol::kHttp2);
  EXPECT_TRUE(head.close_connection);
  for (const auto& [name, value] : head.fields) {
    EXPECT_TRUE(name == "content-length" || name == "date") << name;
  }

  Response keep;
  keep.Header().Set("Connection", "keep-alive");
  EXPECT_FALSE(CompleteResponse(keep, false, WireProtocol::kHttp2).close_connection);
}

TEST(CompleteResponse, HeadersAsOfTheStatusWrite) {
  Response response;
  response.Header().Set("A", "before");
  response.WriteHeader(201);
  // Neither this change nor the added B may show up, because WriteHeader(201) came first.
  response.Header().Set("A", "after");
  response.Header().Set("B", "late");
  response.WriteHeader(500);  // ignored
  CompletedHead head = CompleteResponse(response, false, WireProtocol::kHttp2);
  auto fields = Fields(head);
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(First(fields, "a"), "before");
  EXPECT_EQ(fields.count("b"), 0u);
}

TEST(CompleteResponse, Http1GateAnswer) {
  Response response;
  response.Header().Set("Server", "Torvel");
  response.WriteHeader(505);
  // 13 bytes, hence the Content-Length below. For HTTP/1 the names keep their capitals.
  response.Write(std::string_view("Only HTTP/2.0"));
  auto fields = Fields(CompleteResponse(response, false, WireProtocol::kHttp1));
  EXPECT_EQ(First(fields, "Content-Length"), "13");
  EXPECT_EQ(First(fields, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(First(fields, "Server"), "Torvel");
  EXPECT_EQ(fields.count("Date"), 1u);
}

}  // namespace
}  // namespace platform
