#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "cache/local_reply.h"
#include "platform/md5.h"
#include "support/temp_dir.h"

namespace cache {
namespace {

using testing_support::TempDir;

TEST(MakeKey, CutsTheDigestIntoTwoDirectoryLevels) {
  // MD5("/static/app.js") = 7eecb13effd2445535149053b0579021
  EXPECT_EQ(MakeKey("/static/app.js"), "/7e/ec/b13effd2445535149053b0579021");
  EXPECT_EQ(MakeKey("/"), "/66/66/cd76f96956469e7be39d750cc7d9");
  EXPECT_EQ(MakeKey(""), "/d4/1d/8cd98f00b204e9800998ecf8427e");
}

// Keys kept from earlier calls are the keys: asked twice over for many
// paths (more than are kept, so some share a place), and for long ones.
TEST(MakeKey, KeptKeysMatchTheDigest) {
  auto expected = [](const std::string& uri) {
    const std::string hex = platform::Md5Hex(uri);
    std::string key(1, '/');
    key.append(hex, 0, 2).append(1, '/').append(hex, 2, 2).append(1, '/').append(hex, 4);
    return key;
  };
  std::vector<std::string> uris;
  for (int i = 0; i < 1000; ++i) uris.push_back("/static/file-" + std::to_string(i) + ".js");
  uris.push_back("/static/" + std::string(300, 'x'));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& uri : uris) ASSERT_EQ(MakeKey(uri), expected(uri)) << uri;
  }
}

TEST(Cache, StoresUnderTheKeyAndReadsBack) {
  TempDir dir;
  const std::string root = dir.Join("cache");
  std::string body("body\0with\r\nbytes", 16);
  ASSERT_FALSE(SetCache(root, "/static/app.js", body));

  const auto file = dir.Join("cache/7e/ec/b13effd2445535149053b0579021");
  EXPECT_EQ(testing_support::ReadFile(file), body);

  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_EQ(::stat(dir.Join("cache/7e/ec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);

  CacheEntry entry = GetCache(root, "/static/app.js");
  EXPECT_FALSE(entry.error);
  EXPECT_EQ(entry.data, body);
  EXPECT_EQ(entry.key, "/7e/ec/b13effd2445535149053b0579021");

  // A trailing "/" on the root names the same files.
  EXPECT_EQ(GetCache(root + "/", "/static/app.js").data, body);

  // Storing again replaces the body.
  ASSERT_FALSE(SetCache(root, "/static/app.js", "v2"));
  EXPECT_EQ(GetCache(root, "/static/app.js").data, "v2");
}

TEST(Cache, MissesAndFailures) {
  TempDir dir;
  CacheEntry miss = GetCache(dir.Join("cache"), "/static/none.js");
  EXPECT_TRUE(miss.error);
  EXPECT_TRUE(miss.data.empty());
  EXPECT_TRUE(miss.key.empty());

  // A cache file that is a directory opens but cannot be read.
  std::filesystem::create_directories(dir.Join("cache/7e/ec/b13effd2445535149053b0579021"));
  CacheEntry unreadable = GetCache(dir.Join("cache"), "/static/app.js");
  EXPECT_TRUE(unreadable.error);
  EXPECT_EQ(unreadable.key, "/7e/ec/b13effd2445535149053b0579021");

  // A cache root that is a file: nothing can be stored, and the error says so.
  dir.WriteFile("not-a-dir", "x");
  EXPECT_TRUE(SetCache(dir.Join("not-a-dir"), "/static/app.js", "body"));
}

TEST(IsCacheablePath, OnlyBelowStatic) {
  EXPECT_TRUE(IsCacheablePath("/static/app.js"));
  EXPECT_TRUE(IsCacheablePath("/static/"));
  EXPECT_FALSE(IsCacheablePath("/static"));
  EXPECT_FALSE(IsCacheablePath("/Static/app.js"));
  EXPECT_FALSE(IsCacheablePath("/x/static/app.js"));
}

// Writers of two different bodies and readers of the same key, all at once:
// every read sees one whole body.
TEST(Cache, ConcurrentStoresAndReadsNeverMix) {
  TempDir dir;
  const std::string root = dir.Join("cache");
  const std::string a(200 * 1024, 'a');
  const std::string b(100 * 1024, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) (void)SetCache(root, "/static/x.bin", w == 0 ? a : b);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        CacheEntry entry = GetCache(root, "/static/x.bin");
        if (entry.error) continue;
        ++hits;
        if (entry.data != a && entry.data != b) ++bad;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(hits, 0);
  // Only the cache file itself remains: no temporaries left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, 1);
}

TEST(LocalReply, HeadersAndBody) {
  platform::Response response;
  // ".png" has the same type built in and in every host database.
  LocalReply(response, "\x89PNG", "/static/app.png", "/7e/ec/b13effd2445535149053b0579021");
  EXPECT_EQ(response.Status(), 200);
  EXPECT_EQ(response.Body(), "\x89PNG");
  EXPECT_EQ(response.Header().Get("Content-Type"), "image/png");
  EXPECT_EQ(response.Header().Get("Cache-Control"), "max-age=31536000");
  EXPECT_EQ(response.Header().Get("Cache-Key"), "7eecb13effd2445535149053b0579021");

  platform::Response unknown;
  LocalReply(unknown, "", "/static/LICENSE", "/aa/bb/cc");
  EXPECT_EQ(unknown.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(unknown.Header().Get("Cache-Key"), "aabbcc");
}

}  // namespace
}  // namespace cache
