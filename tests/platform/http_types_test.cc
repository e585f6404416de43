#include "platform/http_types.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The head is what the headers were at WriteHeader; the handler still sees
// them afterwards, and what it changes then is not sent.
TEST(Response, HeadIsFixedAtWriteHeader) {
  Response response;
  response.Header().Set("Content-Type", "text/plain");
  response.Header().Add("Set-Cookie", "a=1");
  response.WriteHeader(201);
  EXPECT_EQ(response.Header().Get("Content-Type"), "text/plain");
  response.Header().Set("Content-Type", "text/html");
  response.Header().Add("Set-Cookie", "b=2");
  response.WriteHeader(500);  // ignored
  response.Write(std::string_view("body"));

  EXPECT_EQ(response.Status(), 201);
  EXPECT_EQ(response.SentHeader().Get("Content-Type"), "text/plain");
  EXPECT_EQ(response.SentHeader().Find("Set-Cookie")->size(), 1u);
  EXPECT_EQ(response.Header().Get("Content-Type"), "text/html");
  EXPECT_EQ(response.Header().Find("Set-Cookie")->size(), 2u);
  EXPECT_EQ(response.Body(), "body");
}

// Without WriteHeader the head is the headers as they stand when sent.
TEST(Response, HeadWithoutWriteHeaderIsTheCurrentHeaders) {
  Response response;
  response.Header().Set("X-Early", "1");
  EXPECT_FALSE(response.HeadWritten());
  EXPECT_EQ(response.Status(), 200);
  response.Header().Set("X-Late", "2");
  EXPECT_EQ(response.SentHeader().Get("X-Early"), "1");
  EXPECT_EQ(response.SentHeader().Get("X-Late"), "2");
}

}  // namespace
}  // namespace platform
