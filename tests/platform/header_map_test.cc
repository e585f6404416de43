#include "platform/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listing List(const HeaderMap& map) {
  Listing out;
  for (const auto& [key, values] : map) {
    out.emplace_back(key, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

// Keys come out sorted whatever order they went in, each once, with its
// values in arrival order; deleting and re-adding keeps the order.
TEST(HeaderMap, IteratesInKeyOrderWithValuesInArrivalOrder) {
  HeaderMap map;
  map.Add("x-b", "1");
  map.Add("accept", "a");
  map.Add("Via", "v");
  map.Add("X-B", "2");
  map.Add("content-type", "t");
  map.Add("cache-control", "c");
  map.Set("Accept", "b");
  map.Del("via");
  map.Add("age", "0");
  map.Del("absent");
  EXPECT_EQ(List(map), (Listing{{"Accept", {"b"}},
                                {"Age", {"0"}},
                                {"Cache-Control", {"c"}},
                                {"Content-Type", {"t"}},
                                {"X-B", {"1", "2"}}}));
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.Find("x-b")->size(), 2u);
  EXPECT_EQ(map.Find("Via"), nullptr);
  EXPECT_EQ(map.Get("Via"), "");
}

// A name is found under any spelling of its canonical form, as long and
// as short names; a name that is not a token only as it was stored.
TEST(HeaderMap, FindsEverySpellingOfATokenAndANonTokenOnlyAsStored) {
  HeaderMap map;
  map.Add("content-length", "5");
  map.Add("X-Ab", "x");
  map.Add("Foo Bar", "nt");
  map.Add("x-" + std::string(80, 'q'), "long");
  struct Case {
    std::string name;
    std::string want;  // "" when absent
  };
  const std::vector<Case> cases = {
      {"Content-Length", "5"}, {"CONTENT-LENGTH", "5"}, {"content-length", "5"},
      {"x-ab", "x"},           {"X-AB", "x"},           {"x-aB", "x"},
      {"X-Ac", ""},            {"Foo Bar", "nt"},       {"foo bar", ""},
      {"FOO BAR", ""},         {"X-" + std::string(80, 'Q'), "long"},
      {"Content-Lengtx", ""},  {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.Get(c.name), c.want) << c.name;
    EXPECT_EQ(map.Has(c.name), !c.want.empty()) << c.name;
  }
  map.Set("CONTENT-LENGTH", "6");
  map.Add("foo bar", "other");
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.Get("Content-Length"), "6");
  EXPECT_EQ(map.Find("Foo Bar")->size(), 1u);
  map.Del("x-AB");
  map.Del("FOO BAR");  // not the stored spelling: nothing deleted
  EXPECT_EQ(map.size(), 4u);
  EXPECT_FALSE(map.Has("X-Ab"));
}

// A name written in the code goes in as it is, and is the same key as any
// spelling of it: it replaces their values, they find it, it sorts among
// the others.
TEST(HeaderMap, CanonicalNamesFromTheCodeAreTheSameKeys) {
  HeaderMap map;
  map.Add("content-type", "a");
  map.Add("content-type", "b");
  map.SetCanonical("Content-Type", "c");
  map.SetCanonical("Trace-Id", "t");
  map.Add("TRACE-ID", "u");
  map.SetCanonical("Age", "0");
  EXPECT_EQ(List(map), (Listing{{"Age", {"0"}}, {"Content-Type", {"c"}}, {"Trace-Id", {"t", "u"}}}));
  EXPECT_EQ(map.Get("content-type"), "c");
  map.Del("trace-id");
  EXPECT_FALSE(map.Has("Trace-Id"));
}

// Many keys and values (more than a typical head) stay findable.
TEST(HeaderMap, ManyKeysAndValues) {
  HeaderMap map;
  for (int i = 99; i >= 0; --i) map.Add("x-field-" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 50; ++i) map.Add("x-many", std::string(100, static_cast<char>('a' + i % 26)));
  ASSERT_EQ(map.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(map.Get("X-Field-" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(map.Find("X-Many")->size(), 50u);
  EXPECT_EQ(map.Find("X-Many")->back(), std::string(100, 'a' + 49 % 26));
  std::string previous;
  for (const auto& [key, values] : map) {
    EXPECT_LT(previous, key);
    previous = key;
  }
}

// Deleting from a map large enough to be searched by halving keeps every
// other key findable and the walk sorted; re-added keys come back in place.
TEST(HeaderMap, DeletesFromALargeMap) {
  HeaderMap map;
  for (int i = 0; i < 40; ++i) map.Add("x-k" + std::to_string((i * 7) % 40), std::to_string(i));
  for (int i = 0; i < 40; i += 3) map.Del("X-K" + std::to_string(i));
  map.Del("x-k39");  // the one added last
  map.Add("x-k0", "again");
  size_t expected = 0;
  for (int i = 0; i < 40; ++i) {
    const bool deleted = (i % 3 == 0 && i != 0) || i == 39;
    if (deleted) {
      EXPECT_EQ(map.Find("x-k" + std::to_string(i)), nullptr) << i;
    } else {
      ++expected;
      EXPECT_NE(map.Find("x-k" + std::to_string(i)), nullptr) << i;
    }
  }
  EXPECT_EQ(map.Get("X-K0"), "again");
  EXPECT_EQ(map.size(), expected);
  std::string previous;
  size_t walked = 0;
  for (const auto& [key, values] : map) {
    EXPECT_LT(previous, key);
    previous = key;
    ++walked;
  }
  EXPECT_EQ(walked, expected);
}

// Every byte value, at every place of values of every length up to 48 (the
// check takes 8 and 16 bytes at a time, with overlapping last blocks): a
// value is valid exactly when no byte is a control byte other than tab, or
// DEL. Bytes from 0x80 on (obs-text) are allowed.
TEST(FieldValue, EveryByteAtEveryPlace) {
  auto valid_byte = [](unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; };
  for (size_t length = 1; length <= 48; ++length) {
    for (size_t place = 0; place < length; ++place) {
      for (int c = 0; c < 256; ++c) {
        // Neighbours that are themselves allowed but sit next to the bytes
        // that are not: space, tab, '~' and 0x80.
        std::string value(length, "\t ~\x80"[(length + place) % 4]);
        value[place] = static_cast<char>(c);
        ASSERT_EQ(IsValidFieldValue(value), valid_byte(static_cast<unsigned char>(c)))
            << "length " << length << ", byte " << c << " at " << place;
      }
    }
  }
  EXPECT_TRUE(IsValidFieldValue(""));
  EXPECT_TRUE(IsValidFieldValue("text/html; charset=utf-8"));
  EXPECT_FALSE(IsValidFieldValue(std::string_view("a\0b", 3)));
  EXPECT_FALSE(IsValidFieldValue("a value that ends in a line feed, long enough for blocks\n"));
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
