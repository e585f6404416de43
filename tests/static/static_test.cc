/*
 * Exercises the two halves of static serving separately: deciding whether a request path matches a
 * compiled list of patterns, and turning a path into file contents below a root directory. Compile
 * returns the pattern set together with an error text that is empty on success, so the tests look
 * at that text before trusting verdicts. The file tests run on a directory tree built anew for
 * each test, and compare contents, resolved filename and error together.
 */
#include "static/static.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace static_files {
namespace {

using testing_support::TempDir;

TEST(CheckStaticPath, DefaultPatterns) {
  auto [paths, error] = StaticPaths::Compile({"^/$", "^/static/"});
  ASSERT_EQ(error, "");
  // The near misses fix the edges of the patterns: "/static" lacks the slash that "^/static/"
  // requires, "//" is one character too long for "^/$", and "/Static/a" shows that case counts.
  struct Case {
    const char* path;
    bool admitted;
  } cases[] = {
      {"/", true},           {"/static/", true},     {"/static/a/b.css", true},
      {"/static", false},    {"/about", false},      {"//", false},
      {"/x/static/", false}, {"/Static/a", false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(paths.CheckStaticPath(c.path), c.admitted) << c.path;
}

// A pattern without "^" may match anywhere, so "assets/" is found inside "/deep/assets/x.js",
// while the "$" in the first pattern rejects "/logo.png.txt".
TEST(CheckStaticPath, UnanchoredSearchInListOrder) {
  auto [paths, error] = StaticPaths::Compile({"\\.png$", "assets/"});
  ASSERT_EQ(error, "");
  EXPECT_TRUE(paths.CheckStaticPath("/img/logo.png"));
  EXPECT_TRUE(paths.CheckStaticPath("/deep/assets/x.js"));
  EXPECT_FALSE(paths.CheckStaticPath("/logo.png.txt"));

  // An empty list is valid input, not an error, and admits nothing.
  auto [none, none_error] = StaticPaths::Compile({});
  EXPECT_EQ(none_error, "");
  EXPECT_FALSE(none.CheckStaticPath("/"));
}

// Verdicts are kept per thread: those of one set of patterns never answer
// for another, even one made where an older set lay.
TEST(CheckStaticPath, VerdictsOfOneSetNeverAnswerForAnother) {
  auto [statics, e1] = StaticPaths::Compile({"^/static/"});
  auto [images, e2] = StaticPaths::Compile({"^/img/"});
  // Later rounds repeat paths already judged, and both sets are asked about each path in turn:
  // "/static/a" must stay true for one and false for the other.
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/static/a", "/img/b", "/x"}) {
      EXPECT_EQ(statics.CheckStaticPath(path), std::string_view(path).starts_with("/static/")) << path;
      EXPECT_EQ(images.CheckStaticPath(path), std::string_view(path).starts_with("/img/")) << path;
    }
  }
  // Each turn destroys its set, so the next may be built at the same address; a verdict remembered
  // by address alone could then be wrong.
  for (int i = 0; i < 3; ++i) {
    auto [exact, e3] = StaticPaths::Compile({"^/x$"});
    EXPECT_FALSE(exact.CheckStaticPath("/static/a"));
    EXPECT_TRUE(exact.CheckStaticPath("/x"));
    StaticPaths moved = std::move(exact);
    EXPECT_TRUE(moved.CheckStaticPath("/x"));
    EXPECT_FALSE(exact.CheckStaticPath("/x")) << "a set moved from matches nothing";
  }
}

TEST(CheckStaticPath, BadPatternIsNamed) {
  auto [paths, error] = StaticPaths::Compile({"^/$", "^/(static"});
  EXPECT_NE(error.find("^/(static"), std::string::npos) << error;
  // The valid first pattern would match "/", so this shows that one bad pattern leaves the whole
  // set admitting nothing.
  EXPECT_FALSE(paths.CheckStaticPath("/"));
}

class GetStaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("root/index.html", "<h1>home</h1>");
    dir_.WriteFile("root/static/index.html", "static index");
    dir_.WriteFile("root/static/site.css", "body{}");
    dir_.WriteFile("root/static/LICENSE", "text");
    std::filesystem::create_directories(dir_.Join("root/static/empty-dir"));
    // Creates a directory named index.html, which opens read-only but fails on read.
    std::filesystem::create_directories(dir_.Join("root/static/odd/index.html"));
    dir_.WriteFile("secret", "outside the root");
    root_ = dir_.Join("root") + "/";
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(GetStaticTest, FilesAndDirectoryIndexes) {
  struct Case {
    const char* path;
    const char* data;
    const char* file;  // relative to the temp dir
  } cases[] = {
      {"/", "<h1>home</h1>", "root/index.html"},
      {"/static/", "static index", "root/static/index.html"},
      {"/static", "static index", "root/static/index.html"},
      {"/static/site.css", "body{}", "root/static/site.css"},
      {"/static/LICENSE", "text", "root/static/LICENSE"},
      {"//static//site.css", "body{}", "root/static/site.css"},
      {"/static/site.css/", "body{}", "root/static/site.css"},
  };
  for (const Case& c : cases) {
    StaticFile file = GetStatic(root_, "index.html", c.path);
    EXPECT_FALSE(file.error) << c.path << ": " << file.error.message();
    EXPECT_EQ(file.data, c.data) << c.path;
    EXPECT_EQ(file.filename, dir_.Join(c.file)) << c.path;
  }
}

TEST_F(GetStaticTest, MissingOrUnreadableDeclines) {
  for (const char* path : {"/static/missing.css", "/static/empty-dir/", "/nope/"}) {
    StaticFile file = GetStatic(root_, "index.html", path);
    EXPECT_TRUE(file.error) << path;
    EXPECT_TRUE(file.data.empty()) << path;
    EXPECT_TRUE(file.filename.empty()) << path;
  }
  // An index name that is itself a directory opens but cannot be read.
  StaticFile odd = GetStatic(root_, "index.html", "/static/odd/");
  EXPECT_TRUE(odd.error);
  EXPECT_TRUE(odd.data.empty());
}

// A directory that may be entered but not listed (x without r) cannot be
// opened; it is still a directory, served through its index. Root reads any
// directory, so as root the check runs in a child that has given that up.
TEST_F(GetStaticTest, DirectoryThatCannotBeListedIsServedThroughItsIndex) {
  dir_.WriteFile("root/static/private/index.html", "private index");
  ASSERT_EQ(::chmod(dir_.Join("root/static/private").c_str(), 0311), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // Returns a bool instead of using EXPECT, because a failure recorded in the forked child would
  // not reach the parent's results.
  auto served = [this] {
    StaticFile file = GetStatic(root_, "index.html", "/static/private");
    return !file.error && file.data == "private index" &&
           file.filename == dir_.Join("root/static/private/index.html");
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(served());
  } else {
    // Only the child gives up root, since setuid cannot be undone there; the parent keeps its
    // rights for later tests. The child reports through its exit code and leaves by _exit,
    // skipping the exit handlers it inherited.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      // The order matters: changing groups needs root, so setuid comes last.
      const bool dropped =
          ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
      ::_exit(!dropped ? 2 : served() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not give up root, 1: not served";
  }
  ::chmod(dir_.Join("root/static/private").c_str(), 0755);  // so that it can be removed
}

TEST_F(GetStaticTest, NeverLeavesTheRoot) {
  for (const char* path : {"/../secret", "/static/../../secret", "/../../../../secret",
                           "/..", "/static/..%2f..%2fsecret", "../secret"}) {
    StaticFile file = GetStatic(root_, "index.html", path);
    EXPECT_NE(file.data, "outside the root") << path;
    // A declined path has an empty filename, which is acceptable here; only a resolved one must
    // lie under the root.
    if (!file.filename.empty()) {
      EXPECT_TRUE(file.filename.starts_with(dir_.Join("root"))) << path << " -> " << file.filename;
    }
  }
  // "/.." is the root itself, served through its index.
  EXPECT_EQ(GetStatic(root_, "index.html", "/..").data, "<h1>home</h1>");
}

}  // namespace
}  // namespace static_files
