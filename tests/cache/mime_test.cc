/*
 * Checks how a table from file extensions to media types is loaded, looked up and used to answer
 * for whole paths. Most tests write small database files into a temporary directory, load a table
 * from those paths alone and run a list of extension and type pairs against it, where an empty
 * type means that no entry is wanted. This keeps the host's own databases out of the result. The
 * tests of the process-wide table can't do that, so they compare it with a second table loaded
 * from the default sources.
 */
#include "cache/mime.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cache {
namespace {

// Lookup() reports a miss as an empty string; ContentTypeFor() is expected to turn that miss into
// this type.
constexpr std::string_view kOctetStream = "application/octet-stream";

// A directory under /tmp holding the database files of one test, removed
// with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the X's in place, so the name must be a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/torvel-mime-XXXXXX";
    // On failure path_ stays empty. A constructor can't use ASSERT_TRUE, so each test asserts ok()
    // right after making the directory.
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload taking an error_code reports failure without throwing for file system errors;
    // an exception leaving a destructor would end the whole test program.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would name the same directory, and the first of the two to be destroyed would remove
  // the files under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }

  // Writes `content` to `name` in the directory and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string file = Path(name);
    // The stream is closed when Write() returns, so the content is flushed before a table is
    // loaded from the path. Binary mode keeps line ends such as "\r\n" as given.
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

  // The path of `name` in the directory, whether or not it exists.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // Empty when the directory could not be made. Path() would then yield "/name" in the root
  // directory, which is why ok() has to be checked before Write() or Path() is used.
  std::string path_;
};

// One lookup and its expected result; an empty `want` means the table must have no entry. Both
// fields are views, so the text they point to must outlive the case, as string literals do.
struct LookupCase {
  std::string_view extension;
  std::string_view want;
};

// Uses EXPECT so that one wrong entry doesn't hide the others. The message carries the extension
// because every failure here is reported at the same source line.
void ExpectLookups(const MimeTable& table, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    EXPECT_EQ(table.Lookup(c.extension), c.want) << "extension \"" << c.extension << "\"";
  }
}

// Both lists are named, the unused one as empty, because a default MimeSources stands for the
// host's default sources. The result rests on the built-in types and this one file.
MimeTable LoadGlobs(const std::string& path) {
  return MimeTable::Load({.glob_files = {path}, .mime_types_files = {}});
}

// The order of `paths` matters: where two files name the same extension, the later one wins.
MimeTable LoadMimeTypes(std::vector<std::string> paths) {
  return MimeTable::Load({.glob_files = {}, .mime_types_files = std::move(paths)});
}

// Serves two tests: without host files these exact types are expected, while for the process-wide
// table it is only checked that each extension has some type, since host files may replace them.
const std::vector<LookupCase> kBuiltIns = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

TEST(MimeTable, BuiltInsWithoutHostFiles) {
  MimeTable table = MimeTable::Load({.glob_files = {}, .mime_types_files = {}});
  ExpectLookups(table, kBuiltIns);
  // The key includes its leading dot and is matched whole: "js" without the dot misses, and ".js."
  // is not trimmed to ".js".
  ExpectLookups(table, {{".txt", ""}, {"", ""}, {".", ""}, {"js", ""}, {".js.", ""}});
}

// The built-in types come from Load(); a default-constructed table lacks even those.
TEST(MimeTable, EmptyTableFindsNothing) {
  EXPECT_EQ(MimeTable().Lookup(".js"), "");
}

TEST(MimeTable, GlobFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Only a glob of "*." followed by a plain extension counts; wildcards, a bare dot or a missing
  // dot drop the line. The first valid line for an extension wins, so .dup keeps the type from its
  // first line. An invalid type doesn't claim its extension: the first *.retry line is rejected
  // and the one with weight 45 is used. A further field such as ":cs" is ignored, and so is the
  // "\r" of a CRLF line end.
  std::string globs = dir.Write("globs2",
                                "# weight:type:glob\n"
                                "#50:application/x-commented:*.commented\n"
                                "\n"
                                "60:text/x-fixture:*.fixture\n"
                                "55:text/x-latin; charset=latin1:*.latin\n"
                                "50:application/x-first:*.dup\n"
                                "50:application/x-flags:*.flags:cs\n"
                                "50:application/x-override:*.js\n"
                                "50:text/x-readme:README*\n"
                                "50:text/x-c:*.[ch]\n"
                                "50:application/x-q:*.q?\n"
                                "50:application/x-star:*.a*b\n"
                                "50:application/x-bare:*.\n"
                                "50:application/x-nodot:*ext\n"
                                "50:application/x-two-fields\n"
                                "50:not a type:*.bad\n"
                                "50:not a type:*.retry\n"
                                "45:application/x-retry:*.retry\n"
                                "50:application/x-crlf:*.crlf\r\n"
                                "40:application/x-second:*.dup\n"
                                "40:text/x-later:*.fixture\n"
                                "40:application/x-upper:*.JS\n");
  // The *.js line does not displace the built-in type, unlike an entry in a mime.types file. Since
  // *.JS is stored under a key of its own, ".js" still finds the built-in by exact match, while
  // ".Js" has no exact key and falls back to the folded one, which *.JS set last.
  ExpectLookups(LoadGlobs(globs), {
                                      {".fixture", "text/x-fixture; charset=utf-8"},
                                      {".latin", "text/x-latin; charset=latin1"},
                                      {".dup", "application/x-first"},
                                      {".flags", "application/x-flags"},
                                      {".js", "text/javascript; charset=utf-8"},
                                      {".html", "text/html; charset=utf-8"},
                                      {".commented", ""},
                                      {"README", ""},
                                      {".[ch]", ""},
                                      {".c", ""},
                                      {".q?", ""},
                                      {".q", ""},
                                      {".a*b", ""},
                                      {".", ""},
                                      {".ext", ""},
                                      {"ext", ""},
                                      {".bad", ""},
                                      {".retry", "application/x-retry"},
                                      {".crlf", "application/x-crlf"},
                                      // A differently cased glob is an extension of
                                      // its own; it answers the case-folded lookups.
                                      {".JS", "application/x-upper"},
                                      {".Js", "application/x-upper"},
                                  });
}

TEST(MimeTable, OnlyTheFirstGlobFileThatOpensIsRead) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string first = dir.Write("first", "50:application/x-first:*.first\n");
  // Also lists *.first, with another type, so the answer for .first shows which of the two files
  // was read.
  std::string second = dir.Write("second",
                                 "50:application/x-second:*.second\n"
                                 "50:application/x-second:*.first\n");
  std::string empty = dir.Write("empty", "");
  std::string missing = dir.Path("missing");
  // On Linux a directory can be opened for reading and only the read fails. It must not pass for
  // an empty file, which would end the search.
  std::filesystem::create_directory(dir.Path("subdir"));
  // Read only when no glob file opens, so .classic has a type in the last case alone.
  std::string mime_types = dir.Write("mime.types", "application/x-classic classic\n");

  struct Case {
    std::string_view name;
    std::vector<std::string> globs;
    std::vector<LookupCase> want;
  };
  // In the empty file case the search stops at `empty`: `first` is not reached, so .first is
  // missing, and mime.types is not consulted, so .classic is missing too. The built-in .js
  // remains.
  std::vector<Case> cases = {
      {"first opens",
       {first, second},
       {{".first", "application/x-first"}, {".second", ""}, {".classic", ""}}},
      {"first missing",
       {missing, second},
       {{".first", "application/x-second"}, {".second", "application/x-second"}}},
      {"directory is skipped",
       {dir.Path("subdir"), second},
       {{".first", "application/x-second"}, {".second", "application/x-second"}}},
      {"empty file counts as read",
       {empty, first},
       {{".first", ""}, {".classic", ""}, {".js", "text/javascript; charset=utf-8"}}},
      {"none opens", {missing}, {{".first", ""}, {".classic", "application/x-classic"}}},
  };
  for (const Case& c : cases) {
    // Failures are reported from inside ExpectLookups(), so the trace is what tells which case
    // they belong to.
    SCOPED_TRACE(c.name);
    ExpectLookups(MimeTable::Load({.glob_files = c.globs, .mime_types_files = {mime_types}}),
                  c.want);
  }
}

TEST(MimeTable, MimeTypesFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Covers blank lines, tabs and runs of spaces as separators, a comment in mid-line, a type
  // without extensions, an invalid type and a CRLF line end. The js line replaces a built-in type,
  // which a glob file can't do.
  std::string a = dir.Write("a.types",
                            "# type  extensions\n"
                            "\n"
                            "   \t\n"
                            "text/x-a\talpha  beta   # gamma\n"
                            "application/x-a shared\n"
                            "application/x-js js\n"
                            "text/html; htm\n"
                            "application/x-lonely\n"
                            "#application/x-commented commented\n"
                            "bad@type/x bad\n"
                            "text/x-crlf crlf\r\n"
                            "application/x-a ONLYA\n"
                            "application/x-multi one\ttwo three\n");
  std::string b = dir.Write("b.types",
                            "application/x-b shared\n"
                            "text/x-b onlyb\n");
  // Every file that opens is read, in order: the missing path in the middle is skipped without
  // ending the load, and `b`, read after `a`, takes over .shared. The lookup of
  // ".application/x-lonely" makes sure a type standing alone is not taken for an extension.
  ExpectLookups(LoadMimeTypes({a, dir.Path("missing"), b}),
                {
                    {".alpha", "text/x-a; charset=utf-8"},
                    {".beta", "text/x-a; charset=utf-8"},
                    {".gamma", ""},
                    {"alpha", ""},
                    {".shared", "application/x-b"},
                    {".js", "application/x-js"},
                    {".htm", "text/html; charset=utf-8"},
                    {".html", "text/html; charset=utf-8"},
                    {".css", "text/css; charset=utf-8"},
                    {".lonely", ""},
                    {".application/x-lonely", ""},
                    {".commented", ""},
                    {".bad", ""},
                    {".crlf", "text/x-crlf; charset=utf-8"},
                    {".ONLYA", "application/x-a"},
                    {".onlya", "application/x-a"},
                    {".onlyb", "text/x-b; charset=utf-8"},
                    {".one", "application/x-multi"},
                    {".two", "application/x-multi"},
                    {".three", "application/x-multi"},
                });
  // In the other order the first file's entry for the shared extension wins.
  ExpectLookups(LoadMimeTypes({b, a}), {{".shared", "application/x-a"}});
}

TEST(MimeTable, LookupCase) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The two pairs are in opposite order on purpose. DUP follows dup, so ".Dup" folds to the
  // upper-case line's type; bar follows BAR, so ".Bar" folds to the lower-case line's type.
  std::string types = dir.Write("mime.types",
                                "application/x-foo Foo\n"
                                "application/x-lower dup\n"
                                "application/x-upper DUP\n"
                                "application/x-upper-first BAR\n"
                                "application/x-lower-last bar\n");
  ExpectLookups(LoadMimeTypes({types}), {
                                            {".JS", "text/javascript; charset=utf-8"},
                                            {".Html", "text/html; charset=utf-8"},
                                            {".Foo", "application/x-foo"},
                                            {".foo", "application/x-foo"},
                                            {".FOO", "application/x-foo"},
                                            {".fOo", "application/x-foo"},
                                            // Exact keys first; the one set last
                                            // answers the case-folded lookups.
                                            {".dup", "application/x-lower"},
                                            {".DUP", "application/x-upper"},
                                            {".Dup", "application/x-upper"},
                                            {".BAR", "application/x-upper-first"},
                                            {".bar", "application/x-lower-last"},
                                            {".Bar", "application/x-lower-last"},
                                        });
}

// Each type goes through a glob file as it would be read from the host: a
// valid one is stored (with UTF-8 added to text types lacking a charset), an
// invalid one leaves its extension without an entry.
TEST(MimeTable, MediaTypeValidation) {
  struct Case {
    std::string_view type;
    std::string_view want;  // "" when the type is rejected
  };
  // UTF-8 is added only when the type is exactly "text" in any case and no parameter is named
  // charset, so "charsets" doesn't count. Empty trailing parameters are cut before the addition,
  // yet "application/x;" is kept as written. Parameter names are compared without regard to case,
  // so "a" with "A" is a duplicate and rejected. A type holding ':' or a line break can't be
  // tested here, as it would split the glob line.
  const std::vector<Case> cases = {
      {"application/json", "application/json"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"application/x-a!#$%&'*+-.^_`|~9", "application/x-a!#$%&'*+-.^_`|~9"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/Plain", "TEXT/Plain; charset=utf-8"},
      {"texts/plain", "texts/plain"},
      {"tex/plain", "tex/plain"},
      {"text/plain; charset=latin1", "text/plain; charset=latin1"},
      {"text/plain;charset=latin1", "text/plain;charset=latin1"},
      {"text/plain ;\tCHARSET = latin1", "text/plain ;\tCHARSET = latin1"},
      {"text/plain; charset=\"utf-8\"", "text/plain; charset=\"utf-8\""},
      {"text/plain; charset=\"\"", "text/plain; charset=\"\""},
      {"text/plain; charsets=x", "text/plain; charsets=x; charset=utf-8"},
      {"text/plain; format=flowed", "text/plain; format=flowed; charset=utf-8"},
      {"text/plain;", "text/plain; charset=utf-8"},
      {"text/plain; ; ", "text/plain; charset=utf-8"},
      {"application/x;", "application/x;"},
      {"application/x;;a=b", "application/x;;a=b"},
      {"application/x; a=\"x ; y\"", "application/x; a=\"x ; y\""},
      {"application/x; a=\"q\\\"t\"", "application/x; a=\"q\\\"t\""},
      {"application/x; a=\"caf\xC3\xA9\"", "application/x; a=\"caf\xC3\xA9\""},
      {"application/x; a=b; c=d", "application/x; a=b; c=d"},

      {"", ""},
      {"text", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain/x", ""},
      {"te xt/plain", ""},
      {"text /plain", ""},
      {"text/ plain", ""},
      {" text/plain", ""},
      {"text/plain ", ""},
      {"text/pl@in", ""},
      {"text/pl\xC3\xA4in", ""},
      {"text/plain a=b", ""},
      {"text/plain; charset", ""},
      {"text/plain; charset=", ""},
      {"text/plain; charset= ;", ""},
      {"text/plain; =latin1", ""},
      {"text/plain; a=b c", ""},
      {"text/plain; a=b=c", ""},
      {"text/plain; a=\"open", ""},
      {"text/plain; a=\"x\"y", ""},
      {"text/plain; a=\"x\\\"", ""},
      {"text/plain; a=\"\x7F\"", ""},
      {"text/plain; a=\"\x01\"", ""},
      {"text/plain; a=@", ""},
      {"application/x; a=b; A=c", ""},
      {"text/plain; charset=a; Charset=b", ""},
  };

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string globs;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index gives each case an extension of its own, so one table serves them all and no case
    // can hide another: the first line reads "50:application/json:*.t0" and is looked up as ".t0".
    globs += "50:" + std::string(cases[i].type) + ":*.t" + std::to_string(i) + "\n";
  }
  MimeTable table = LoadGlobs(dir.Write("globs2", globs));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(table.Lookup(".t" + std::to_string(i)), cases[i].want)
        << "type \"" << cases[i].type << "\"";
  }
}

TEST(MimeExtensionOf, Cases) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // The extension runs from the last dot of the last path segment, so the dot in "/a.b/c" doesn't
  // count and ".hidden" is all extension. A trailing dot yields "." rather than nothing. Case is
  // kept; folding is left to Lookup().
  const Case cases[] = {
      {"", ""},
      {"file", ""},
      {"file.txt", ".txt"},
      {"/x/app.min.js", ".js"},
      {"/x/.hidden", ".hidden"},
      {"file.", "."},
      {".", "."},
      {"/a.b/c", ""},
      {"/a.b/", ""},
      {"a.b/c.d", ".d"},
      {"/static/IMAGE.PNG", ".PNG"},
      {"/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionOf(c.name), c.want) << "name \"" << c.name << "\"";
  }
}

// The host databases vary, so the process-wide table is compared with a
// table loaded from the same default sources rather than with fixed types.
// Built-in extensions always have a type: host files can replace, not remove.
TEST(MimeDefaultTable, MatchesDefaultSources) {
  MimeTable fresh = MimeTable::Load(MimeSources{});
  for (const LookupCase& c : kBuiltIns) {
    EXPECT_FALSE(DefaultMimeTable().Lookup(c.extension).empty()) << c.extension;
  }
  // An extension unknown to the host, perhaps .txt, gives an empty string from both tables, which
  // still counts as a match.
  for (std::string_view extension :
       {".js", ".JS", ".html", ".css", ".png", ".txt", ".torvel-unknown-extension"}) {
    EXPECT_EQ(DefaultMimeTable().Lookup(extension), fresh.Lookup(extension)) << extension;
  }
}

TEST(MimeDefaultTable, ContentTypeFor) {
  MimeTable fresh = MimeTable::Load(MimeSources{});
  EXPECT_EQ(ContentTypeFor("/x/app.min.js"), fresh.Lookup(".js"));
  EXPECT_EQ(ContentTypeFor("/static/INDEX.HTML"), fresh.Lookup(".html"));
  // No name at all, no dot, a dot only in a directory, a bare final dot and an extension without
  // an entry all end in the fallback type.
  for (std::string_view name :
       {"", "/x/README", "/a.b/c", "file.", "/x/data.torvel-unknown-extension"}) {
    EXPECT_EQ(ContentTypeFor(name), kOctetStream) << "name \"" << name << "\"";
  }
  // Answers are kept per thread: asked again, in turns, by names whose
  // extensions share a place (.xml and .xsl), differ by case only, or are
  // too long to keep, each still gets its own type.
  for (int round = 0; round < 3; ++round) {
    for (std::string_view extension :
         {".xml", ".xsl", ".XML", ".js", ".Js", ".css", ".torvel-unknown-extension", ".svg",
          ".abcdefghijklmnopq"}) {
      std::string_view want = fresh.Lookup(extension);
      if (want.empty()) want = kOctetStream;
      EXPECT_EQ(ContentTypeFor(std::string("/a/b").append(extension)), want)
          << extension << ", round " << round;
    }
  }
}

TEST(MimeDefaultTable, OneTableAcrossThreads) {
  // Sized before any thread starts, so each thread writes an element of its own, the vector never
  // reallocates and no lock is needed.
  std::vector<const MimeTable*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing `i` while the threads run;
    // `seen` is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&seen, i] {
      seen[i] = &DefaultMimeTable();
      (void)seen[i]->Lookup(".js");
    });
  }
  // Joining first makes the threads' writes to `seen` visible here, and the comparison below then
  // needs no synchronisation of its own.
  for (std::thread& t : threads) t.join();
  for (const MimeTable* table : seen) EXPECT_EQ(table, &DefaultMimeTable());
}

}  // namespace
}  // namespace cache
