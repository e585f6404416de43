#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace platform
