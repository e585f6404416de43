#include "platform/open_file_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/huge_file.h"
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

// Runs the loop until `done`, for at most a few seconds.
bool RunUntil(boost::asio::io_context& context, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    context.run_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool SameAsDirect(OpenFileCache& cache, const std::string& path) {
  FileData kept = cache.Read(path);
  FileData direct = ReadWholeFileDirect(path);
  return kept.data == direct.data && kept.error == direct.error && kept.opened == direct.opened &&
         kept.is_directory == direct.is_directory;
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
      {"link on the way dangling, then its target made", "www/current/index.html",
       [](const TempDir& d) { d.WriteFile("releases/r2/index.html", "release 2"); }},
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
    fs::create_directories(dir.Join("www"));
    fs::create_directory_symlink(dir.Join("releases/r2"), dir.Join("www/current"));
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

// Linux reads at most 2 GiB less a page in one call: a larger file is read
// on to its end, kept or not. One larger than memory fails like an
// unreadable file, and nothing is left allocated.
TEST(OpenFileCache, FilesBeyondOneReadOrBeyondMemory) {
  TempDir dir;
  const std::string tail = "the last bytes";
  const uint64_t beyond_one_read = (uint64_t{2} << 30) + 4096 + 7;
  ASSERT_TRUE(testing_support::MakeSparseFile(dir.Join("big.bin"), beyond_one_read, tail));
  OpenFileCache cache(16, nullptr);
  {
    FileData whole = cache.Read(dir.Join("big.bin"));
    ASSERT_FALSE(whole.error) << whole.error.message();
    ASSERT_EQ(whole.data.size(), beyond_one_read);
    EXPECT_TRUE(whole.data.ends_with(tail));
  }

  if (!testing_support::MakeSparseFile(dir.Join("huge.bin"), testing_support::kBeyondMemory, tail)) {
    GTEST_SKIP() << "the file system holds no file that large";
  }
  for (const char* when : {"first read", "kept read"}) {
    FileData huge = cache.Read(dir.Join("huge.bin"));
    EXPECT_EQ(huge.error, std::errc::not_enough_memory) << when;
    EXPECT_EQ(huge.data.capacity(), std::string().capacity()) << when;
  }
  FileData direct = ReadWholeFileDirect(dir.Join("huge.bin"));
  EXPECT_EQ(direct.error, std::errc::not_enough_memory);
  EXPECT_TRUE(direct.data.empty());
}

// A read asked for the first bytes only reads no more than those, kept or
// not, however large the file; and what it reads leaves later whole reads
// whole.
TEST(OpenFileCache, ReadsOfTheFirstBytesOnly) {
  TempDir dir;
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  dir.WriteFile("file.txt", content);
  OpenFileCache cache(16, nullptr);
  for (size_t most : {size_t{0}, size_t{1}, size_t{4097}, size_t{9999}, size_t{10000},
                      size_t{10001}, size_t{1} << 20, kWholeFile}) {
    SCOPED_TRACE(most);
    for (FileData read : {cache.Read(dir.Join("file.txt"), most),
                          ReadWholeFileDirect(dir.Join("file.txt"), most)}) {
      EXPECT_FALSE(read.error) << read.error.message();
      EXPECT_TRUE(read.opened);
      EXPECT_EQ(read.data, content.substr(0, most));
    }
    EXPECT_EQ(cache.Read(dir.Join("file.txt")).data, content);
  }

  if (!testing_support::MakeSparseFile(dir.Join("huge.bin"), testing_support::kBeyondMemory,
                                       "tail")) {
    GTEST_SKIP() << "the file system holds no file that large";
  }
  for (const char* when : {"first read", "kept read", "direct read"}) {
    FileData head = when == std::string_view("direct read")
                        ? ReadWholeFileDirect(dir.Join("huge.bin"), 4097)
                        : cache.Read(dir.Join("huge.bin"), 4097);
    EXPECT_FALSE(head.error) << when << ": " << head.error.message();
    EXPECT_EQ(head.data, std::string(4097, '\0')) << when;
  }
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
  // As a worker's loop, it runs out of work never, and its own descriptors
  // are made here.
  auto keep_running = boost::asio::make_work_guard(context);
  boost::asio::steady_timer wake(context);
  OpenFileCache cache(16, &context);
  const size_t before = OpenDescriptors();
  ASSERT_EQ(cache.Read(path).data.size(), 1u << 20);
  EXPECT_EQ(OpenDescriptors(), before + 3);  // notifier, mount table and file
  fs::remove(path);
  // The event wakes the worker's loop, which closes the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cache.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    context.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(OpenDescriptors(), before + 2);
}

// A cache left unused holds nothing after a while: no file, no watch, not
// even the notifier. A name in constant use is let go of and looked up
// afresh too, so that no file system stays busy for long.
TEST(OpenFileCache, NothingIsHeldForLong) {
  TempDir dir;
  const std::string idle = dir.WriteFile("idle.txt", "idle");
  const std::string busy = dir.WriteFile("busy.txt", "busy");
  boost::asio::io_context context;
  // As a worker's loop, it runs out of work never, and its own descriptors
  // are made here.
  auto keep_running = boost::asio::make_work_guard(context);
  boost::asio::steady_timer wake(context);
  const size_t before = OpenDescriptors();
  OpenFileCache cache(16, &context, std::chrono::milliseconds(20));
  ASSERT_EQ(cache.Read(idle).data, "idle");
  ASSERT_EQ(cache.Read(busy).data, "busy");
  EXPECT_EQ(OpenDescriptors(), before + 4);  // notifier, mount table, two files
  // Read on and on, the busy file still leaves the cache at some sweep.
  bool busy_let_go = false;
  for (int i = 0; i < 100 && !busy_let_go; ++i) {
    context.run_for(std::chrono::milliseconds(5));
    busy_let_go = cache.size() == 0;
    ASSERT_EQ(cache.Read(busy).data, "busy");
  }
  EXPECT_TRUE(busy_let_go);
  EXPECT_TRUE(RunUntil(context, [&] { return OpenDescriptors() == before; }));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.watches(), 0u);
  // And it works on as before.
  EXPECT_EQ(cache.Read(idle).data, "idle");
  EXPECT_EQ(OpenDescriptors(), before + 3);
}

// Watches are held by the names kept: reading many directories through a
// small cache leaves the watches of a few.
TEST(OpenFileCache, WatchesGoWithTheNamesThatNeedThem) {
  TempDir dir;
  OpenFileCache cache(4, nullptr);
  ExpectSameAsDirect(cache, dir.Join("first/f"), "first");
  const size_t one = cache.watches();  // "/" down to "first", and the file
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::string("d").append(std::to_string(i)).append("/sub/f");
    dir.WriteFile(name, "x");
    ExpectSameAsDirect(cache, dir.Join(name), name);
  }
  EXPECT_EQ(cache.size(), 4u);
  // Four names, each with its two directories and its file, above them the
  // tree's own directories.
  EXPECT_LE(cache.watches(), one + 4 * 3);
  for (int i = 0; i < 200; ++i) fs::remove_all(dir.Join(std::string("d").append(std::to_string(i))));
  NoteInputRead();
  ExpectSameAsDirect(cache, dir.Join("d199/sub/f"), "after");
  EXPECT_LE(cache.watches(), one + 4 * 3);
}

// Runs `check` in a child process as the unprivileged user 65534 (false
// when the test cannot run: not root).
bool RunAsNobody(const std::function<bool()>& check, int& status) {
  if (::geteuid() != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ::_exit(!dropped ? 2 : check() ? 0 : 1);
  }
  ::waitpid(child, &status, 0);
  return true;
}

// A file's permissions changed through another of its names (a hard link in
// another directory) are seen as well.
TEST(OpenFileCache, APermissionChangeThroughAnotherLinkIsSeen) {
  TempDir dir;
  const std::string kept = dir.WriteFile("site/a.css", "secret");
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_hard_link(kept, dir.Join("elsewhere/link"));
  ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);
  int status = 0;
  const bool ran = RunAsNobody(
      [&] {
        OpenFileCache cache(16, nullptr);
        if (cache.Read(kept).data != "secret") return false;
        if (::chmod(dir.Join("elsewhere/link").c_str(), 0) != 0) return false;
        NoteInputRead();
        FileData after = cache.Read(kept);
        return after.error == std::errc::permission_denied && after.data.empty();
      },
      status);
  if (!ran) GTEST_SKIP() << "needs root to become another user";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not give up root, 1: the old file was read";
}

// A directory's permissions changed under what was read through it are
// seen: those of the file's own directory (reported by the watch of the one
// above it), of one further up, and of a directory read as a name itself.
TEST(OpenFileCache, ADirectoryClosedOnTheWayIsSeen) {
  struct Case {
    const char* name;
    const char* read;    // relative to the tree
    const char* closed;  // the directory whose permissions change
    mode_t mode;
  } cases[] = {
      {"the file's own directory, unsearchable", "site/css/a.css", "site/css", 0600},
      {"a directory above it, unsearchable", "site/css/a.css", "site", 0600},
      {"a directory read as a name, unreadable", "site/css", "site/css", 0300},
  };
  // The sibling read first makes the directories' watches without the
  // metadata of their entries, which the name read then asks of them.
  for (const Case& c : cases)
  for (const bool sibling_first : {false, true}) {
    TempDir dir;
    dir.WriteFile("site/css/a.css", "body");
    dir.WriteFile("site/b.css", "sibling");
    for (const char* owned : {"site", "site/css", "site/css/a.css", "site/b.css"}) {
      ASSERT_EQ(::chown(dir.Join(owned).c_str(), 65534, 65534), 0);
    }
    ::chmod(dir.path().c_str(), 0755);
    int status = 0;
    const bool ran = RunAsNobody(
        [&] {
          OpenFileCache cache(16, nullptr);
          const std::string path = dir.Join(c.read);
          const std::string sibling = dir.Join("site/b.css");
          if (sibling_first && cache.Read(sibling).data != "sibling") return false;
          const FileData before = cache.Read(path);
          if (!sibling_first && cache.Read(sibling).data != "sibling") return false;
          if (before.error && before.error != std::errc::is_a_directory) return false;
          if (::chmod(dir.Join(c.closed).c_str(), c.mode) != 0) return false;
          NoteInputRead();
          const FileData after = cache.Read(path);
          const FileData direct = ReadWholeFile(path);
          return after.error == std::errc::permission_denied &&
                 direct.error == std::errc::permission_denied && after.data.empty();
        },
        status);
    if (!ran) GTEST_SKIP() << "needs root to become another user";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << c.name << (sibling_first ? ", sibling first" : "") << " (2: could not give up root, 1: not seen)";
  }
}

// Runs `check` in a child process with a mount namespace of its own (false
// when the test cannot run: no right to make one).
bool RunInOwnMountNamespace(const std::function<bool()>& check, int& status) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const char verdict = own ? 'y' : 'n';
    (void)!::write(ready[1], &verdict, 1);
    ::_exit(!own ? 2 : check() ? 0 : 1);
  }
  ::close(ready[1]);
  char verdict = 'n';
  (void)!::read(ready[0], &verdict, 1);
  ::close(ready[0]);
  ::waitpid(child, &status, 0);
  return verdict == 'y';
}

// Mounts raise no inotify event; the mount table tells instead. One
// directory reachable by two paths (a bind mount) is read directly under
// the second.
TEST(OpenFileCache, MountsAndBindMountsAreSeen) {
  struct Case {
    const char* name;
    std::function<bool(const TempDir&)> check;
  } cases[] = {
      {"a directory reached by two paths",
       [](const TempDir& d) {
         d.WriteFile("a/f", "one");
         fs::create_directories(d.Join("b"));
         if (::mount(d.Join("a").c_str(), d.Join("b").c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         OpenFileCache cache(16, nullptr);
         if (!SameAsDirect(cache, d.Join("a/f")) || !SameAsDirect(cache, d.Join("b/f"))) return false;
         // A name missing under both paths, then made through the first.
         if (!SameAsDirect(cache, d.Join("a/g")) || !SameAsDirect(cache, d.Join("b/g"))) return false;
         d.WriteFile("a/g", "made");
         NoteInputRead();
         if (!SameAsDirect(cache, d.Join("b/g")) || !SameAsDirect(cache, d.Join("a/g"))) return false;
         d.WriteFile("a/f.new", "two");
         fs::rename(d.Join("a/f.new"), d.Join("a/f"));
         NoteInputRead();
         if (!SameAsDirect(cache, d.Join("a/f")) || !SameAsDirect(cache, d.Join("b/f"))) return false;
         fs::rename(d.Join("a"), d.Join("a2"));
         d.WriteFile("b/f.new", "three");
         fs::rename(d.Join("b/f.new"), d.Join("b/f"));
         NoteInputRead();
         return SameAsDirect(cache, d.Join("b/f"));
       }},
      {"a file system mounted over a watched directory",
       [](const TempDir& d) {
         d.WriteFile("site/f", "underneath");
         boost::asio::io_context context;
         auto keep_running = boost::asio::make_work_guard(context);
         OpenFileCache cache(16, &context);
         if (!SameAsDirect(cache, d.Join("site/f")) || !SameAsDirect(cache, d.Join("site/g"))) return false;
         if (::mount("tmpfs", d.Join("site").c_str(), "tmpfs", 0, nullptr) != 0) return false;
         d.WriteFile("site/f", "mounted over");
         d.WriteFile("site/g", "now here");
         if (!RunUntil(context, [&] { return cache.size() == 0; })) return false;
         return SameAsDirect(cache, d.Join("site/f")) && SameAsDirect(cache, d.Join("site/g"));
       }},
      {"a file system unmounted lazily under a kept file",
       [](const TempDir& d) {
         fs::create_directories(d.Join("m"));
         if (::mount("tmpfs", d.Join("m").c_str(), "tmpfs", 0, nullptr) != 0) return false;
         d.WriteFile("m/f", "on the tmpfs");
         boost::asio::io_context context;
         auto keep_running = boost::asio::make_work_guard(context);
         OpenFileCache cache(16, &context);
         if (!SameAsDirect(cache, d.Join("m/f"))) return false;
         if (::umount2(d.Join("m").c_str(), MNT_DETACH) != 0) return false;
         if (!RunUntil(context, [&] { return cache.size() == 0; })) return false;
         return SameAsDirect(cache, d.Join("m/f"));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int status = 0;
    if (!RunInOwnMountNamespace([&] { return c.check(dir); }, status)) {
      GTEST_SKIP() << "no right to make a mount namespace";
    }
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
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
