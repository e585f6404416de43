#include "platform/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace platform {
namespace {

using testing_support::TempDir;

TEST(CleanPath, Table) {
  // A surplus .. is treated differently at the root and in a relative path: /../../x drops both
  // and gives /x, while in a/../../b the first cancels a and the second is kept, giving ../b. Only
  // whole elements count, so ..b and ... are ordinary names.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},  {"/../../x", "/x"},   {"/..", "/"},          {"a/b/", "a/b"},
      {"a/..", "."},      {"../a", "../a"},     {"a/../../b", "../b"}, {"./a", "a"},
      {"/a/b/../..", "/"}, {"/a/..b/c", "/a/..b/c"},
      // Already clean, and near misses of that.
      {"/a/b", "/a/b"},   {"a", "a"},           {".", "."},            {"..", ".."},
      {"/.a/b..", "/.a/b.."}, {"/a/.", "/a"},   {"/a//", "/a"},        {"a/./b", "a/b"},
      {"/a/...", "/a/..."}, {"/a/..", "/"},     {"../", ".."},         {"/x/./", "/x"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Every path of up to 8 bytes made of "/", "." and "a", at each offset from
// a word boundary (after 0 to 8 bytes of a prefix) and with or without more
// path after it, so that each rule falls on either side of the boundaries
// the check reads at; against the rule itself: "/" alone, or segments that
// are neither empty, "." nor "..", with no "/" at the end.
TEST(IsCleanPath, AgreesWithTheSegmentRule) {
  auto rule = [](const std::string& path) {
    if (path == "/") return true;
    if (path.empty() || path.back() == '/') return false;
    size_t start = path.front() == '/' ? 1 : 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string segment = path.substr(start, end - start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      start = end + 1;
    }
    return true;
  };
  const std::string prefix = "/srv/www";
  const std::string suffixes[] = {"", "/static/index.html", "static.d/x"};
  for (size_t length = 0; length <= 8; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= 3;
    for (size_t code = 0; code < combinations; ++code) {
      std::string middle;
      for (size_t i = 0, c = code; i < length; ++i, c /= 3) middle += "/.a"[c % 3];
      for (size_t offset = 0; offset <= prefix.size(); ++offset) {
        for (const std::string& suffix : suffixes) {
          const std::string path = prefix.substr(0, offset) + middle + suffix;
          ASSERT_EQ(IsCleanPath(path), rule(path)) << '"' << path << '"';
        }
      }
    }
  }
}

TEST(JoinPath, Table) {
  // The joined text comes back cleaned, so .. in name climbs out of dir: /root with ../etc/passwd
  // gives /etc/passwd. Two empty parts give an empty string, where CleanPath alone would give a
  // dot.
  struct Case {
    const char* dir;
    const char* name;
    const char* out;
  } cases[] = {
      {"/app/public/", "/", "/app/public"},
      {"/app/public/", "/static/a.css", "/app/public/static/a.css"},
      {"/app/cache", "/7e/ec/b13e", "/app/cache/7e/ec/b13e"},
      {"run/cache", "/ab/cd/ef", "run/cache/ab/cd/ef"},
      {"/root", "index.html", "/root/index.html"},
      {"", "", ""},
      {"", "/x", "/x"},
      {"/root", "", "/root"},
      {"/root", "../etc/passwd", "/etc/passwd"},
      {"/root/", "./a/", "/root/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.out) << c.dir << " + " << c.name;
}

TEST(ReadWholeFile, ContentAndFailures) {
  TempDir dir;
  std::string big(300 * 1024, 'x');
  // An embedded NUL shows that the data keeps its length and is not cut like a C string.
  big[12345] = '\0';
  dir.WriteFile("big.bin", big);
  dir.WriteFile("empty", "");
  std::filesystem::create_directory(dir.Join("sub"));

  FileData whole = ReadWholeFile(dir.Join("big.bin"));
  EXPECT_TRUE(whole.opened);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.data, big);

  FileData empty = ReadWholeFile(dir.Join("empty"));
  EXPECT_TRUE(empty.opened);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.data.empty());

  FileData missing = ReadWholeFile(dir.Join("missing"));
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);

  // A directory opens but cannot be read.
  FileData directory = ReadWholeFile(dir.Join("sub"));
  EXPECT_TRUE(directory.opened);
  EXPECT_TRUE(directory.is_directory);
  EXPECT_EQ(directory.error, std::errc::is_a_directory);

  // A FIFO with no writer would block a read forever: refused at once.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  FileData fifo = ReadWholeFile(dir.Join("fifo"));
  EXPECT_TRUE(fifo.error);
  EXPECT_FALSE(fifo.is_directory);
  EXPECT_TRUE(fifo.data.empty());

  // A NUL byte would cut the name short: "big.bin\0.png" must not read big.bin.
  FileData nul = ReadWholeFile(dir.Join("big.bin") + std::string("\0.png", 5));
  // The length 5 passed above counts the NUL and the four characters of .png; without it the
  // suffix would be empty and the name would be plain big.bin.
  EXPECT_FALSE(nul.opened);
  EXPECT_TRUE(nul.error);
}

TEST(MakeDirectories, CreatesNestedAndAcceptsExisting) {
  TempDir dir;
  EXPECT_FALSE(MakeDirectories(dir.Join("a/b/c"), 0777));
  EXPECT_TRUE(IsDirectory(dir.Join("a/b/c")));
  EXPECT_FALSE(MakeDirectories(dir.Join("a/b/c"), 0777));

  dir.WriteFile("file", "x");
  EXPECT_TRUE(MakeDirectories(dir.Join("file"), 0777));
  EXPECT_TRUE(MakeDirectories(dir.Join("file/below"), 0777));
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaries) {
  TempDir dir;
  const std::string path = dir.Join("target");
  ASSERT_FALSE(ReplaceFile(path, "first body", 0666));
  // The second body is shorter on purpose: written over the first without truncation it would read
  // "secondbody".
  ASSERT_FALSE(ReplaceFile(path, "second", 0666));
  EXPECT_EQ(testing_support::ReadFile(path), "second");

  // The mask can only be read by setting it, so it is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With a mask of 022, for example, the mode must be 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A process that ends in the middle of a write leaves the old file and
// nothing else: here the kernel ends it (SIGXFSZ) as the body passes the
// file size limit of its own.
TEST(ReplaceFile, AWriterStoppedMidwayLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.Join("target");
  ASSERT_FALSE(ReplaceFile(path, "old body", 0666));
  const pid_t child = ::fork();
  if (child == 0) {
    // An ignored signal stays ignored across fork, and the write would then fail with an error
    // instead of ending the child.
    std::signal(SIGXFSZ, SIG_DFL);
    // The default action of SIGXFSZ dumps core; a zero limit prevents the core file.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The body is 1048576 bytes, so the limit of 4096 is hit early in the write. Both limits are
    // set in the child only and leave the test process alone.
    rlimit file_size{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    (void)ReplaceFile(path, std::string(1 << 20, 'x'), 0666);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"target"});
  EXPECT_EQ(testing_support::ReadFile(path), "old body");
}

TEST(ReplaceFile, FailureLeavesOldFile) {
  TempDir dir;
  EXPECT_TRUE(ReplaceFile(dir.Join("missing-dir/target"), "x", 0666));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing-dir")));

  // A directory cannot be replaced by a file; the directory stays.
  std::filesystem::create_directory(dir.Join("taken"));
  EXPECT_TRUE(ReplaceFile(dir.Join("taken"), "x", 0666));
  EXPECT_TRUE(IsDirectory(dir.Join("taken")));
}

}  // namespace
}  // namespace platform
