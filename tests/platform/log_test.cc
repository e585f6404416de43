#include "platform/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

#include "platform/header_map.h"
#include "platform/http_date.h"

namespace platform {
namespace {

TEST(FatalLine, LocalDateTimeThenMessage) {
  // 2024-03-05 06:07:08 UTC; with TZ=UTC the local time is the same.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatFatalLine(1709618828, "open ssl/key.pem: no such file or directory"),
            "2024/03/05 06:07:08 open ssl/key.pem: no such file or directory");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(FormatHttpDate(1709618828), "Tue, 05 Mar 2024 06:07:08 GMT");
  EXPECT_TRUE(RE2::FullMatch(CurrentHttpDate(),
                             R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)"));
}

TEST(CanonicalKey, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"},
      {"x-sup3r-re4l-ip", "X-Sup3r-Re4l-Ip"}, {"etag", "Etag"}, {"a--b", "A--B"},
      {"-x", "-X"}, {"bad name", "bad name"}, {"bad:colon", "bad:colon"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.out) << c.in;
  // Names longer than any built-in one, and their lookups.
  const std::string long_name = "x-" + std::string(100, 'a');
  EXPECT_EQ(CanonicalKey(long_name), "X-A" + std::string(99, 'a'));

  HeaderMap map;
  map.Add(long_name, "long");
  EXPECT_EQ(map.Get("X-A" + std::string(99, 'A')), "long");
  map.Add("bad name", "kept as it is");
  EXPECT_EQ(map.Get("bad name"), "kept as it is");
  EXPECT_FALSE(map.Has("Bad Name"));
  map.Add("set-cookie", "a");
  map.Add("Set-Cookie", "b");
  EXPECT_EQ(map.Find("SET-COOKIE")->size(), 2u);
  EXPECT_EQ(map.Get("set-cookie"), "a");
  map.Set("Set-Cookie", "c");
  EXPECT_EQ(map.Find("set-cookie")->size(), 1u);
  map.Del("SET-cookie");
  EXPECT_FALSE(map.Has("Set-Cookie"));
}

}  // namespace
}  // namespace platform
