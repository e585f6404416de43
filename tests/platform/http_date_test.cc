/*
 * Checks HTTP date text for a fixed time and for now.
 */
#include "platform/http_date.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace platform {
namespace {

TEST(HttpDate, ImfFixdate) {
  // Day 5 and hour 6 prove zero-padding.
  EXPECT_EQ(FormatHttpDate(1709618828), "Tue, 05 Mar 2024 06:07:08 GMT");
  EXPECT_TRUE(RE2::FullMatch(CurrentHttpDate(),
                             R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)"));
}

}  // namespace
}  // namespace platform
