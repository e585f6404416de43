#include "platform/open_file_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Descriptors the process has open now.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A read through the cache must give what a direct read gives, field by field.
void ExpectSameAsDirect(OpenFileCache& cache, const std::string& path, const std::string& when) {
  FileData kept = cache.Read(path);
  FileData direct = ReadWholeFileDirect(path);
  EXPECT_EQ(kept.data, direct.data) << when << ": " << path;
  EXPECT_EQ(kept.error, direct.error) << when << ": " << path;
  EXPECT_EQ(kept.opened, direct.opened) << when << ": " << path;
  EXPECT_EQ(kept.is_directory, direct.is_directory) << when << ": " << path;
}

// Every way a name can change under a kept read is seen by the first read
// after the next read of client input: a file replaced, removed, grown,
// made, a directory on the way moved or replaced, a link put in its place.
TEST(OpenFileCache, EveryChangeIsSeenAfterTheNextInput) {
  struct Case {
    const char* name;
    const char* read;  // relative to the tree
    std::function<void(const TempDir&)> change;
  } cases[] = {
      {"renamed over", "site/a.css",
       [](const TempDir& d) {
         d.WriteFile("site/a.css.new", "new body");
         fs::rename(d.Join("site/a.css.new"), d.Join("site/a.css"));
       }},
      {"rewritten in place, longer", "site/a.css",
       [](const TempDir& d) { d.WriteFile("site/a.css", std::string(10000, 'x')); }},
      {"rewritten in place, shorter", "site/a.css", [](const TempDir& d) { d.WriteFile("site/a.css", "s"); }},
      {"truncated", "site/a.css", [](const TempDir& d) { fs::resize_file(d.Join("site/a.css"), 0); }},
      {"removed", "site/a.css", [](const TempDir& d) { fs::remove(d.Join("site/a.css")); }},
      {"replaced by a directory", "site/a.css",
       [](const TempDir& d) {
         fs::remove(d.Join("site/a.css"));
         fs::create_directory(d.Join("site/a.css"));
       }},
      {"replaced by a link", "site/a.css",
       [](const TempDir& d) {
         fs::remove(d.Join("site/a.css"));
         fs::create_symlink(d.Join("other.txt"), d.Join("site/a.css"));
       }},
      {"hard link put over it", "site/a.css",
       [](const TempDir& d) {
         fs::remove(d.Join("site/a.css"));
         fs::create_hard_link(d.Join("other.txt"), d.Join("site/a.css"));
       }},
      {"missing, then made", "site/new.js", [](const TempDir& d) { d.WriteFile("site/new.js", "made"); }},
      {"missing with its directory, then both made", "site/deeper/x.js",
       [](const TempDir& d) { d.WriteFile("site/deeper/x.js", "deep"); }},
      {"directory on the way moved aside and replaced", "site/a.css",
       [](const TempDir& d) {
         fs::rename(d.Join("site"), d.Join("old-site"));
         d.WriteFile("site/a.css", "replacement tree");
       }},
      {"directory on the way made a link", "site/a.css",
       [](const TempDir& d) {
         fs::rename(d.Join("site"), d.Join("old-site"));
         d.WriteFile("elsewhere/a.css", "through a link");
         fs::create_directory_symlink(d.Join("elsewhere"), d.Join("site"));
       }},
      {"directory read, then made a file", "site/sub",
       [](const TempDir& d) {
         fs::remove_all(d.Join("site/sub"));
         d.WriteFile("site/sub", "now a file");
       }},
      {"the tree's own directory moved and replaced", "site/a.css",
       [](const TempDir& d) {
         // Above every path read: only its own watch can tell.
         fs::rename(d.path(), d.path() + ".moved");
         fs::create_directory(d.path());
         d.WriteFile("site/a.css", "new tree");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.WriteFile("site/a.css", "old body");
    dir.WriteFile("site/sub/index.html", "index");
    dir.WriteFile("other.txt", "the other file");
    OpenFileCache cache(16, nullptr);
    const std::string path = dir.Join(c.read);
    ExpectSameAsDirect(cache, path, std::string(c.name) + ", before");
    ExpectSameAsDirect(cache, path, std::string(c.name) + ", kept");
    c.change(dir);
    NoteInputRead();
    ExpectSameAsDirect(cache, path, std::string(c.name) + ", after");
    ExpectSameAsDirect(cache, path, std::string(c.name) + ", after, kept");
    if (fs::exists(dir.path() + ".moved")) fs::remove_all(dir.path() + ".moved");
  }
}

TEST(OpenFileCache, KeepsDescriptorsOfFilesAndNothingForOtherNames) {
  TempDir dir;
  dir.WriteFile("a.txt", "a");
  dir.WriteFile("b.txt", "b");
  fs::create_directory(dir.Join("d"));
  OpenFileCache cache(16, nullptr);
  const size_t before = OpenDescriptors();
  for (const char* name : {"a.txt", "b.txt", "d", "missing", "missing-dir/x"}) {
    ExpectSameAsDirect(cache, dir.Join(name), name);
  }
  // The notifier, and one descriptor per file.
  EXPECT_EQ(OpenDescriptors(), before + 1 + 2);
  EXPECT_EQ(cache.size(), 5u);
  // A kept read opens nothing.
  for (const char* name : {"a.txt", "b.txt", "d", "missing", "missing-dir/x"}) {
    ExpectSameAsDirect(cache, dir.Join(name), name);
  }
  EXPECT_EQ(OpenDescriptors(), before + 1 + 2);
}

TEST(OpenFileCache, KeepsNoMoreThanItsCapacityLeastRecentlyUsedFirstOut) {
  TempDir dir;
  auto name = [](int i) { return std::string("f").append(std::to_string(i)); };
  for (int i = 0; i < 10; ++i) dir.WriteFile(name(i), std::to_string(i));
  OpenFileCache cache(4, nullptr);
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 10; ++i) ExpectSameAsDirect(cache, dir.Join(name(i)), "fill");
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(OpenDescriptors(), before + 1 + 4);
  for (int i = 0; i < 10; ++i) ExpectSameAsDirect(cache, dir.Join(name(i)), "again");
  EXPECT_EQ(OpenDescriptors(), before + 1 + 4);
}

TEST(OpenFileCache, NamesInotifyCannotVouchForAreReadDirectly) {
  TempDir dir;
  dir.WriteFile("real/a.txt", "through the link");
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  dir.WriteFile("target.txt", "target");
  fs::create_symlink(dir.Join("target.txt"), dir.Join("file-link"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  OpenFileCache cache(16, nullptr);
  const size_t before = OpenDescriptors();
  for (const char* name : {"link/a.txt", "file-link", "fifo"}) {
    ExpectSameAsDirect(cache, dir.Join(name), name);
  }
  EXPECT_EQ(OpenDescriptors(), before + 1);  // the notifier alone
  // Changes behind a link are seen at once, input or not.
  dir.WriteFile("real/a.txt", "changed behind the link");
  dir.WriteFile("target.txt", "changed target");
  ExpectSameAsDirect(cache, dir.Join("link/a.txt"), "after");
  ExpectSameAsDirect(cache, dir.Join("file-link"), "after");
  // Relative paths are not kept either.
  EXPECT_EQ(cache.Read("relative/name").error, ReadWholeFileDirect("relative/name").error);
}

TEST(OpenFileCache, AFileReplacedByThisThreadIsReadAnewWithoutInput) {
  TempDir dir;
  const std::string path = dir.WriteFile("ab/cd/key", "first");
  OpenFileCache cache(16, nullptr);
  ThreadFileCacheScope scope(&cache);
  EXPECT_EQ(ReadWholeFile(path).data, "first");
  ASSERT_FALSE(ReplaceFile(path, "second", 0644));
  EXPECT_EQ(ReadWholeFile(path).data, "second");
}

TEST(OpenFileCache, ADeletedFileIsLetGoOfWithoutAnotherRead) {
  TempDir dir;
  const std::string path = dir.WriteFile("big.bin", std::string(1 << 20, 'b'));
  boost::asio::io_context context;
  boost::asio::steady_timer wake(context);  // the context's own descriptors are made here
  OpenFileCache cache(16, &context);
  const size_t before = OpenDescriptors();
  ASSERT_EQ(cache.Read(path).data.size(), 1u << 20);
  EXPECT_EQ(OpenDescriptors(), before + 2);  // notifier and file
  fs::remove(path);
  // The event wakes the worker's loop, which closes the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cache.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    context.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(OpenDescriptors(), before + 1);
}

TEST(OpenFileCache, CapacityLeavesMostDescriptorsToConnections) {
  const size_t one = OpenFileCache::CapacityFor(1);
  const size_t many = OpenFileCache::CapacityFor(64);
  EXPECT_LE(one, 256u);
  EXPECT_LE(many, one);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(many * 64, limit.rlim_cur / 8);
  }
}

}  // namespace
}  // namespace platform
