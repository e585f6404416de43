/*
 * Checks the path functions one at a time and then Route, which builds on the same rules.
 * ParseTarget splits a request target and decodes its path without resolving dot segments;
 * cleaning resolves them; escaping turns a path back into something fit for a header. Route
 * returns an empty result when the request should go on to a handler, and otherwise a finished
 * answer, such as a redirect to the cleaned path.
 */
#include "platform/router.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// A ".." at the root has nothing to remove and is dropped, so "/static/../../x" gives "/x". The
// trailing slash stays when the input ends in one: "/a/." gives "/a", while "/static//" gives
// "/static/". Names like "..." and "..b" are ordinary segments.
TEST(CleanRequestPath, ResolvesSegmentsAndKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/static/../../x", "/x"},
      {"/static//", "/static/"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.out) << "in: " << c.in;
}

TEST(CleanAbsolutePath, DropsTrailingSlash) {
  EXPECT_EQ(CleanAbsolutePath("/static/"), "/static");
  EXPECT_EQ(CleanAbsolutePath("/"), "/");
  EXPECT_EQ(CleanAbsolutePath("/a/../../b/"), "/b");
}

TEST(ParseTarget, SplitsDecodesAndRefuses) {
  // The escaped dots decode to ".." but stay in Path, so whoever uses Path must still clean it.
  // The query keeps its escapes.
  auto parsed = ParseTarget("/a%20b/%2e%2e/c?x=%20y&z");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->RawPath, "/a%20b/%2e%2e/c");
  EXPECT_EQ(parsed->Path, "/a b/../c");
  EXPECT_EQ(parsed->RawQuery, "x=%20y&z");

  auto only_question = ParseTarget("/p?");
  ASSERT_TRUE(only_question);
  EXPECT_EQ(only_question->RawQuery, "");

  EXPECT_EQ(ParseTarget("*")->Path, "*");
  // Refused are an empty target, one without a leading slash, an absolute URL, and escapes with
  // wrong or too few hex digits.
  for (const char* bad : {"", "a/b", "http://host/x", "/bad%zz", "/bad%2", "/%"}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

TEST(EscapePath, EscapesWhatAPathCannotHold) {
  // The input counts as decoded, so a percent sign is escaped too: "%f" becomes "%25f".
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/ok-._~!$&'()*+,;=:@/"), "/ok-._~!$&'()*+,;=:@/");
  // The explicit length keeps the NUL byte, which would otherwise end the string.
  EXPECT_EQ(EscapePath(std::string("/\x00\xff", 3)), "/%00%FF");
  EXPECT_TRUE(IsValidEncodedPath("/a%20b/c"));
  EXPECT_FALSE(IsValidEncodedPath("/a b"));
  EXPECT_FALSE(IsValidEncodedPath("/a%2"));
}

// The client's escapes survive, %2F above all; only what may not stand in
// an encoded path is escaped, and a valid path is left alone.
TEST(EscapeEncodedPath, EscapesOnlyWhatAnEncodedPathCannotHold) {
  struct Case {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"/a%20b/c%2Fd", "/a%20b/c%2Fd"},
      {"/ok-._~!$&'()*+,;=:@/", "/ok-._~!$&'()*+,;=:@/"},
      {"/files/[1]%2Fb", "/files/%5B1%5D%2Fb"},
      {"/a|b^c{d}\"e`", "/a%7Cb%5Ec%7Bd%7D%22e%60"},
      {"/caf\xc3\xa9 x", "/caf%C3%A9%20x"},
      {std::string("/\x00\x7f", 3), "/%00%7F"},
      {"/100%", "/100%25"},
      {"/%zz%4", "/%25zz%254"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string escaped = EscapeEncodedPath(c.raw);
    EXPECT_EQ(escaped, c.escaped) << c.raw;
    EXPECT_TRUE(IsValidEncodedPath(escaped)) << c.raw;
    // Escaping must not change the meaning: where the raw path decodes at all, the escaped one
    // decodes to the same bytes.
    if (std::optional<std::string> decoded = PercentDecode(c.raw)) {
      EXPECT_EQ(PercentDecode(escaped), decoded) << c.raw;
    }
  }
}

Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request request;
  request.Method = std::move(method);
  request.Proto = "HTTP/2.0";
  // Copied before the next line moves from `path`. Both fields get the same text, with nothing
  // decoded.
  request.RawPath = path;
  request.Path = std::move(path);
  request.RawQuery = std::move(query);
  return request;
}

TEST(Route, AnswersItselfOnlyForUncleanPathsConnectAndOptionsStar) {
  EXPECT_FALSE(Route(MakeRequest("GET", "/a/b")));
  EXPECT_FALSE(Route(MakeRequest("GET", "/")));
  EXPECT_FALSE(Route(MakeRequest("OPTIONS", "/x")));

  // "/a/../b c" cleans to "/b c", is escaped to "/b%20c", and gets the query back unchanged.
  auto redirect = Route(MakeRequest("GET", "/a/../b c", "q=1&r"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header.Get("Location"), "/b%20c?q=1&r");
  EXPECT_FALSE(redirect->header.Has("Server"));
  EXPECT_NE(redirect->body.find("Moved Permanently"), std::string::npos);

  // A redirected POST gets no body, unlike the GET above, and an empty query adds no question
  // mark.
  auto post_redirect = Route(MakeRequest("POST", "//x"));
  ASSERT_TRUE(post_redirect);
  EXPECT_EQ(post_redirect->header.Get("Location"), "/x");
  EXPECT_TRUE(post_redirect->body.empty());

  auto connect = Route(MakeRequest("CONNECT", ""));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->status, 404);

  auto options = Route(MakeRequest("OPTIONS", "*"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_TRUE(options->body.empty());
}

}  // namespace
}  // namespace platform
