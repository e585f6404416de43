// The server's local content end to end: the static file tree and the
// on-disk response cache, with the real server in-process, a scripted
// HTTP/1.1 backend behind it and an HTTP/2 client in front.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/mime.h"
#include "server/serve_root.h"
#include "support/digest.h"
#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/huge_file.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Safety nets only: nothing here is measured.
constexpr std::chrono::milliseconds kPatience = 20s;
constexpr std::chrono::milliseconds kLongPatience = 120s;

constexpr std::string_view kLocalCacheControl = "max-age=31536000";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool IsLowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where the cache keeps the body for the decoded request path `path`.
std::string CacheFileFor(std::string_view cache_root, std::string_view path) {
  std::string hex = Md5Hex(path);
  return std::string(cache_root) + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" +
         hex.substr(4);
}

// Every regular file below `dir`, as paths relative to it.
std::vector<std::string> RegularFilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).string());
  }
  return files;
}

std::string WriteFileAt(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

// `size` bytes that differ from any shifted or truncated copy of themselves:
// a counter mixed with its position, every byte value present.
std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = static_cast<char>((state >> 24) ^ static_cast<uint32_t>(i));
  }
  return out;
}

// The backend's default answer: 200 naming the request it got.
Action NameTheRequest(const RecordedRequest& r) {
  return FakeBackend::Respond(200, "backend " + r.method + " " + r.target,
                              {{"Content-Type", "text/plain; charset=us-ascii"}});
}

std::string Show(const std::optional<std::string>& value) { return value.value_or("<absent>"); }

// An answer from the tree or the cache, for the decoded path `path`; to a
// HEAD request the same fields without the body.
void ExpectLocalAnswer(const H2Response& r, std::string_view path, std::string_view body,
                       std::string_view content_type, bool head = false) {
  EXPECT_TRUE(r.complete) << "stream did not end normally";
  EXPECT_EQ(r.status, 200);
  std::string_view sent = head ? std::string_view() : body;
  EXPECT_TRUE(r.body == sent) << "body of " << r.body.size() << " bytes, expected "
                              << sent.size() << " bytes";
  // Large bodies go out without a length; a length given must be the body's.
  if (std::optional<std::string> length = r.Header("content-length")) {
    EXPECT_EQ(*length, std::to_string(body.size()));
  }
  EXPECT_EQ(Show(r.Header("content-type")), content_type);
  EXPECT_EQ(Show(r.Header("cache-control")), kLocalCacheControl);
  EXPECT_EQ(Show(r.Header("cache-key")), Md5Hex(path));
  EXPECT_EQ(r.HeaderCount("cache-key"), 1u);
  EXPECT_FALSE(r.Header("trace-id").has_value());
  EXPECT_EQ(Show(r.Header("server")), server::kServerName);
}

// An answer relayed from the backend.
void ExpectForwarded(const H2Response& r, int status, std::string_view body) {
  EXPECT_TRUE(r.complete) << "stream did not end normally";
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes, expected "
                              << body.size() << " bytes";
  std::optional<std::string> trace = r.Header("trace-id");
  ASSERT_TRUE(trace.has_value()) << "a forwarded answer carries a trace id";
  EXPECT_TRUE(IsLowerHex32(*trace)) << *trace;
  EXPECT_FALSE(r.Header("cache-key").has_value());
  EXPECT_EQ(Show(r.Header("server")), server::kServerName);
}

// ---- The static tree ---------------------------------------------------------

TEST(LocalContentStatic, AdmittedPathsNamingFilesAreAnsweredFromTheTree) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;

  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + Pattern(300, 7);
  WriteFileAt(root + "index.html", "<h1>home</h1>\n");
  WriteFileAt(root + "static/index.html", "<h1>static index</h1>\n");
  WriteFileAt(root + "static/site.css", "body { color: teal }\n");
  WriteFileAt(root + "static/LICENSE", "Permission is granted...\n");
  WriteFileAt(root + "static/img/logo.png", png);
  WriteFileAt(root + "static/docs/index.html", "<h1>docs</h1>\n");
  WriteFileAt(root + "static/empty.txt", "");

  struct Case {
    std::string method;
    std::string target;      // as sent in :path
    std::string path;        // decoded, without the query: what the key hashes
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      // "/" is served through the index, so it gets the index's type.
      {"GET", "/", "/", "<h1>home</h1>\n", std::string(kHtml)},
      {"GET", "/?utm=1", "/", "<h1>home</h1>\n", std::string(kHtml)},
      {"POST", "/", "/", "<h1>home</h1>\n", std::string(kHtml)},
      {"HEAD", "/", "/", "<h1>home</h1>\n", std::string(kHtml)},
      {"GET", "/static/", "/static/", "<h1>static index</h1>\n", std::string(kHtml)},
      {"GET", "/static/docs/", "/static/docs/", "<h1>docs</h1>\n", std::string(kHtml)},
      {"GET", "/static/site.css", "/static/site.css", "body { color: teal }\n",
       cache::ContentTypeFor("site.css")},
      {"GET", "/static/site.css?v=3", "/static/site.css", "body { color: teal }\n",
       cache::ContentTypeFor("site.css")},
      {"GET", "/static/%73ite.css", "/static/site.css", "body { color: teal }\n",
       cache::ContentTypeFor("site.css")},
      {"GET", "/static/LICENSE", "/static/LICENSE", "Permission is granted...\n",
       "application/octet-stream"},
      {"GET", "/static/img/logo.png", "/static/img/logo.png", png, "image/png"},
      {"HEAD", "/static/img/logo.png", "/static/img/logo.png", png, "image/png"},
      {"GET", "/static/empty.txt", "/static/empty.txt", "", cache::ContentTypeFor("empty.txt")},
  };

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::optional<std::string> body;
    if (c.method == "POST") body = "field=value";
    int32_t id = client.Submit(RequestFields(c.method, c.target), body);
    ASSERT_GT(id, 0);
    ExpectLocalAnswer(client.Wait(id, kPatience), c.path, c.body, c.content_type,
                      c.method == "HEAD");
  }
  // The key is the plain MD5 of the path, as any other tool computes it.
  EXPECT_EQ(Md5Hex("/"), "6666cd76f96956469e7be39d750cc7d9");

  EXPECT_TRUE(backend.requests().empty()) << backend.requests().front().raw;
  // Reading the tree never fills the cache.
  EXPECT_TRUE(RegularFilesUnder(server.settings().CacheRoot).empty());
}

// Large files asked for side by side on one connection: their DATA frames
// interleave across many output batches, and every body arrives whole.
TEST(LocalContentStatic, LargeFilesSideBySideArriveByteForByte) {
  FakeBackend backend([](const RecordedRequest&) { return FakeBackend::Respond(404, ""); });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;
  const size_t sizes[] = {1, 16384, 65536, 65537, 300000, 1 << 20};
  std::vector<std::string> bodies;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    bodies.push_back(Pattern(sizes[i], static_cast<uint32_t>(i)));
    WriteFileAt(root + "static/f" + std::to_string(i), bodies.back());
  }

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  std::vector<std::pair<int32_t, size_t>> ids;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      ids.emplace_back(client.Get("/static/f" + std::to_string(i)), i);
    }
  }
  for (auto [id, i] : ids) {
    H2Response r = client.Wait(id, kLongPatience);
    EXPECT_EQ(r.status, 200) << sizes[i];
    EXPECT_TRUE(r.body == bodies[i]) << sizes[i] << " bytes arrived as " << r.body.size();
  }
}

TEST(LocalContentStatic, PathsTheTreeDoesNotAnswerAreForwarded) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;
  WriteFileAt(root + "index.html", "INDEX FROM DISK");
  WriteFileAt(root + "about", "ABOUT FROM DISK");
  WriteFileAt(root + "robots.txt", "ROBOTS FROM DISK");
  WriteFileAt(root + "static/present.css", "PRESENT FROM DISK");
  fs::create_directories(root + "static/no-index");
  // A file name cut short at a NUL must not open the file before it.
  WriteFileAt(root + "static/present.js", "TRUNCATED NAME FROM DISK");

  const std::vector<std::string> targets = {
      "/static/missing.css",  // admitted, but no such file
      "/static/no-index/",    // a directory without its index file
      "/about",               // a file, but not an admitted path
      "/robots.txt",
      "/index.html",          // the index itself is not admitted by name
      "/api/static/present.css",
      "/static/present.js%00.png",
      "/static/present.js%00",
  };

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    SCOPED_TRACE(target);
    H2Response r = client.Wait(client.Get(target), kPatience);
    ExpectForwarded(r, 200, "backend GET " + target);
    EXPECT_EQ(r.body.find("FROM DISK"), std::string::npos);
    ASSERT_TRUE(backend.WaitForRequests(i + 1, kPatience));
    EXPECT_EQ(backend.requests()[i].target, target);
  }
  EXPECT_EQ(backend.requests().size(), targets.size());
}

// A file too large to hold in memory is passed over like an unreadable one,
// whether the request is answered in the frame that ends it (the connection
// already has its backend entry) or in a handler of its own; the connection
// serves on.
TEST(LocalContentStatic, AFileTooLargeToHoldIsPassedOverAndTheConnectionServesOn) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;
  WriteFileAt(root + "static/small.css", "SMALL FROM DISK");
  if (!MakeSparseFile(root + "static/huge.css", kBeyondMemory, "tail")) {
    GTEST_SKIP() << "the file system holds no file that large";
  }
  constexpr std::string_view kCss = "text/css; charset=utf-8";

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectForwarded(client.Wait(client.Get("/static/huge.css"), kPatience), 200,
                  "backend GET /static/huge.css");
  ExpectLocalAnswer(client.Wait(client.Get("/static/small.css"), kPatience), "/static/small.css",
                    "SMALL FROM DISK", kCss);
  // The backend's answer was stored: the cache answers next.
  ExpectLocalAnswer(client.Wait(client.Get("/static/huge.css"), kPatience), "/static/huge.css",
                    "backend GET /static/huge.css", kCss);
  ExpectLocalAnswer(client.Wait(client.Get("/static/small.css"), kPatience), "/static/small.css",
                    "SMALL FROM DISK", kCss);
  EXPECT_EQ(backend.requests().size(), 1u);
}

// A HEAD answer has the fields a GET answer has, whatever the file's size,
// from the tree and from the cache; and it reads no more of the file than
// those need, so even a file too large to hold is answered from disk.
TEST(LocalContentStatic, HeadAnswersHaveTheFieldsOfGetAnswersAndReadOnlyWhatTheyNeed) {
  const std::string from_backend = Pattern(100000, 9);
  FakeBackend backend([&](const RecordedRequest& r) {
    if (r.target == "/static/from-backend.js") return FakeBackend::Respond(200, from_backend);
    return NameTheRequest(r);
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;
  for (size_t size : {1, 4096, 4097, 300000}) {
    WriteFileAt(root + "static/" + std::to_string(size) + ".txt", Pattern(size, 3));
  }

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectForwarded(client.Wait(client.Get("/static/from-backend.js"), kPatience), 200, from_backend);
  for (const char* path : {"/static/1.txt", "/static/4096.txt",
                           "/static/4097.txt", "/static/300000.txt", "/static/from-backend.js"}) {
    SCOPED_TRACE(path);
    H2Response get = client.Wait(client.Get(path), kPatience);
    H2Response head = client.Wait(client.Submit(RequestFields("HEAD", path)), kPatience);
    ASSERT_TRUE(get.complete && head.complete);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.status, get.status);
    for (const char* name : {"content-type", "content-length", "cache-control", "cache-key"}) {
      EXPECT_EQ(Show(head.Header(name)), Show(get.Header(name))) << name;
    }
  }
  EXPECT_EQ(backend.requests().size(), 1u);

  if (!MakeSparseFile(root + "static/huge.css", kBeyondMemory, "tail")) {
    GTEST_SKIP() << "the file system holds no file that large";
  }
  ExpectLocalAnswer(client.Wait(client.Submit(RequestFields("HEAD", "/static/huge.css")), kPatience),
                    "/static/huge.css", "", "text/css; charset=utf-8", true);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(LocalContentStatic, NoRequestPathReadsAFileOutsideTheRoot) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  // Beside the root, one and two levels up from "/static/".
  const std::string secret = "TOP-SECRET-CONTENT";
  WriteFileAt(server.dir() + "/secret", secret);
  WriteFileAt(server.settings().Root + "static/x", "inside");
  WriteFileAt(server.settings().Root + "index.html", "index");

  const std::vector<std::string> targets = {
      "/static/../../secret",
      "/static/../secret",
      "/static/%2e%2e/%2e%2e/secret",
      "/static/%2E%2E/%2E%2E/secret",
      "/static/..%2f..%2fsecret",
      "/static%2f..%2f..%2fsecret",
      "/..%2f..%2fsecret",
      "//../secret",
      "/static//../../secret",
      "/static/./../../secret",
      "/static/x/../../../secret",
      "/static/../../secret/",
      "/static/../..",
  };

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    H2Response r = client.Wait(client.Get(target), kPatience);
    ASSERT_TRUE(r.complete || r.reset) << "no answer";
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    EXPECT_FALSE(r.Header("cache-key").has_value()) << "answered from disk with status "
                                                    << r.status;
    // A redirect names a cleaned path; following it must not reach the
    // secret either.
    if (r.status == 301) {
      std::optional<std::string> location = r.Header("location");
      ASSERT_TRUE(location.has_value());
      ASSERT_TRUE(location->starts_with("/")) << *location;
      EXPECT_EQ(location->find(".."), std::string::npos) << *location;
      H2Response followed = client.Wait(client.Get(*location), kPatience);
      EXPECT_TRUE(followed.complete);
      EXPECT_EQ(followed.body.find(secret), std::string::npos) << followed.body;
    }
  }
  EXPECT_FALSE(client.closed());
}

// The worker keeps the files it reads open; every request must still see the
// tree as it is when the request is sent, whatever happened to it since the
// last one on the same connection.
TEST(LocalContentStatic, EachRequestSeesTheTreeAsItIsNow) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.settings().Root;
  const std::string css = root + "static/site.css";
  WriteFileAt(root + "index.html", "first index");
  WriteFileAt(css, "first css");

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  auto expect_local = [&](std::string_view path, std::string_view body, std::string_view type) {
    ExpectLocalAnswer(client.Wait(client.Get(std::string(path)), kPatience), path, body, type);
  };
  const std::string css_type = cache::ContentTypeFor("site.css");
  expect_local("/", "first index", kHtml);
  expect_local("/static/site.css", "first css", css_type);

  // Replaced as deploys do, under another name and renamed over.
  WriteFileAt(css + ".new", "second css, a little longer");
  fs::rename(css + ".new", css);
  expect_local("/static/site.css", "second css, a little longer", css_type);
  // Rewritten in place, shorter.
  WriteFileAt(root + "index.html", "2nd");
  expect_local("/", "2nd", kHtml);
  // Removed: the backend answers.
  fs::remove(css);
  ExpectForwarded(client.Wait(client.Get("/static/site.css"), kPatience), 200,
                  "backend GET /static/site.css");
  // Made again, in a directory made with it.
  WriteFileAt(root + "static/new/app.js", "made later");
  expect_local("/static/new/app.js", "made later", cache::ContentTypeFor("app.js"));
  // The whole static directory moved aside and a new one put in place.
  fs::rename(root + "static", root + "static.old");
  WriteFileAt(css, "third css");
  expect_local("/static/site.css", "third css", css_type);
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_FALSE(client.closed());
}

// ---- The cache ---------------------------------------------------------------

TEST(LocalContentCache, SuccessfulStaticAnswerIsStoredThenServedFromDisk) {
  const std::string body = "console.log('app v1');\n";
  FakeBackend backend([&](const RecordedRequest&) {
    return FakeBackend::Respond(200, body, {{"Content-Type", "text/x-from-backend"}});
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string file = CacheFileFor(server.settings().CacheRoot, "/static/app.js");

  {
    H2Client client(server.port());
    ASSERT_TRUE(client.ok()) << client.error();
    H2Response first = client.Wait(client.Get("/static/app.js"), kPatience);
    ExpectForwarded(first, 200, body);
    EXPECT_EQ(Show(first.Header("content-type")), "text/x-from-backend");
  }
  // Stored before the answer left, at the key's place, with exactly the body
  // and nothing else beside it.
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_EQ(RegularFilesUnder(server.settings().CacheRoot),
            std::vector<std::string>{fs::relative(file, server.settings().CacheRoot).string()});

  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET", "/static/app.js", std::nullopt},
      {"POST", "/static/app.js", "a=1&b=2"},
      {"GET", "/static/app.js?v=2", std::nullopt},
      {"GET", "/static/%61pp.js", std::nullopt},  // the key hashes the decoded path
      {"PUT", "/static/app.js?x", "new content"},
      {"HEAD", "/static/app.js", std::nullopt},
  };
  // A fresh connection: the answer comes from disk, not from anything the
  // first connection kept.
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    int32_t id = client.Submit(RequestFields(c.method, c.target), c.body);
    ASSERT_GT(id, 0);
    ExpectLocalAnswer(client.Wait(id, kPatience), "/static/app.js", body,
                      cache::ContentTypeFor("/static/app.js"), c.method == "HEAD");
  }
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(ReadFile(file), body);
}

TEST(LocalContentCache, AFileAlreadyInTheCacheIsServedWithoutTheBackend) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string stored = Pattern(5000, 11);
  WriteFileAt(CacheFileFor(server.settings().CacheRoot, "/static/fonts/a.woff2"), stored);

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectLocalAnswer(client.Wait(client.Get("/static/fonts/a.woff2"), kPatience),
                    "/static/fonts/a.woff2", stored,
                    cache::ContentTypeFor("/static/fonts/a.woff2"));
  // A neighbouring path has its own key and is not found.
  ExpectForwarded(client.Wait(client.Get("/static/fonts/b.woff2"), kPatience), 200,
                  "backend GET /static/fonts/b.woff2");
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(LocalContentCache, OnlySuccessfulBodiesOfStaticPathsAreStored) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Action first;  // the backend's answer to the first request
    int status;    // what the client sees of it
  };
  const std::vector<Case> cases = {
      {"not modified", "GET", "/static/a.js",
       FakeBackend::Respond(304, "", {{"ETag", "\"v1\""}}), 304},
      {"partial content", "GET", "/static/a.js",
       FakeBackend::Respond(206, "0123", {{"Content-Range", "bytes 0-3/10"}}), 206},
      {"not found", "GET", "/static/a.js", FakeBackend::Respond(404, "no such asset"), 404},
      {"server error", "GET", "/static/a.js", FakeBackend::Respond(500, "backend broke"), 500},
      {"created", "POST", "/static/a.js", FakeBackend::Respond(201, "made"), 201},
      {"head", "HEAD", "/static/a.js",
       FakeBackend::Respond(200, "", {{"Content-Length", "12"}}), 200},
      // What a backend answers to a form or an upload is not the asset.
      {"post", "POST", "/static/a.js", FakeBackend::Respond(200, "form handled"), 200},
      {"put", "PUT", "/static/a.js", FakeBackend::Respond(200, "stored"), 200},
      {"delete", "DELETE", "/static/a.js", FakeBackend::Respond(200, "deleted"), 200},
      {"no trailing slash", "GET", "/static", FakeBackend::Respond(200, "a page"), 200},
      {"static-like prefix", "GET", "/static.js", FakeBackend::Respond(200, "a page"), 200},
      {"outside /static/", "GET", "/app/static/a.js", FakeBackend::Respond(200, "a page"), 200},
      // Decoded, the path names /static/x/a.js, which the backend was not
      // asked for.
      {"an escaped slash", "GET", "/static/x%2Fa.js", FakeBackend::Respond(200, "not x/a.js"), 200},
      {"an escaped slash, lower case", "GET", "/static/x%2fa.js",
       FakeBackend::Respond(200, "not x/a.js"), 200},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    const std::string full = "full body for " + c.path;
    FakeBackend backend([&](const RecordedRequest&) {
      return seen++ == 0 ? c.first : FakeBackend::Respond(200, full);
    });
    TestServer server(backend.address());
    ASSERT_TRUE(server.ok()) << server.error();
    H2Client client(server.port());
    ASSERT_TRUE(client.ok()) << client.error();

    int32_t id = client.Submit(RequestFields(c.method, c.path),
                               c.method == "POST" || c.method == "PUT"
                                   ? std::optional<std::string>("x=1")
                                   : std::nullopt);
    H2Response first = client.Wait(id, kPatience);
    EXPECT_TRUE(first.complete);
    EXPECT_EQ(first.status, c.status);
    EXPECT_TRUE(first.Header("trace-id").has_value());
    EXPECT_TRUE(RegularFilesUnder(server.settings().CacheRoot).empty());

    // The next GET still goes to the backend and gets the whole body.
    ExpectForwarded(client.Wait(client.Get(c.path), kPatience), 200, full);
    EXPECT_EQ(backend.requests().size(), 2u);
  }
}

// The cache keeps the body alone, and serves it to every client. A body the
// backend content-coded would be served later as if it were the asset
// itself; one the backend said not to keep, or to keep for this client
// alone, or one of several variants, would reach others; one the backend
// wants to be asked about again would never be asked about. Each is
// forwarded untouched but not kept.
TEST(LocalContentCache, OnlyUncodedBodiesEveryClientMayHaveAreStored) {
  struct Case {
    std::string field;  // in the form the client receives it, lower case
    std::string value;
    bool stored;
    bool with_credentials = false;  // the request carries Authorization
  };
  const std::vector<Case> cases = {
      {"content-encoding", "identity", true},
      {"content-encoding", "Identity", true},
      {"content-encoding", "identity,identity", true},
      {"content-encoding", "gzip", false},
      {"content-encoding", "br", false},
      {"content-encoding", "GZIP", false},
      {"content-encoding", "identity, gzip", false},
      {"cache-control", "public, max-age=3600", true},
      {"cache-control", "no-store", false},
      {"cache-control", "max-age=60,No-Store", false},
      {"cache-control", "private", false},
      {"cache-control", "private=\"Set-Cookie\", max-age=60", false},
      // An answer to one user's credentials is kept only when the backend
      // says it may be shared.
      {"cache-control", "max-age=60", false, true},
      {"x-other", "1", false, true},
      {"cache-control", "public", true, true},
      {"cache-control", "max-age=0, S-MaxAge=60", true, true},
      {"cache-control", "must-revalidate", true, true},
      // The cache keys by path alone: an answer that varies with other
      // request fields than the coding asked for would reach every client.
      {"vary", "Accept-Encoding", true},
      {"vary", "accept-encoding,Accept-Encoding", true},
      {"vary", "Accept-Language", false},
      {"vary", "Accept-Encoding, Origin", false},
      {"vary", "*", false},
      // Nor does it ask the backend again: an answer that must be checked
      // with it before each reuse, stale as it arrives, is not kept.
      {"cache-control", "no-cache", false},
      {"cache-control", "max-age=3600, No-Cache", false},
      {"pragma", "no-cache", false},
      {"cache-control", "max-age=0", false},
      {"cache-control", "max-age=\"0\"", false},
      {"cache-control", "s-maxage=0, max-age=3600", false},
      {"cache-control", "max-age=soon", false},
      {"cache-control", "max-age=\"60\"", true},
      {"expires", "0", false},
      {"expires", "Thu, 01 Dec 1994 16:00:00 GMT", false},
      {"expires", "Fri, 01 Jan 2100 00:00:00 GMT", true},
      {"expires", "Thursday, 01-Jan-60 00:00:00 GMT", true},
      {"expires", "Fri Jan  1 00:00:00 2100", true},
  };
  const std::string coded("\x1f\x8b\x08\x00 coded bytes \x00\xff", 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + ": " + c.value + (c.with_credentials ? " (with credentials)" : ""));
    FakeBackend backend([&](const RecordedRequest&) {
      return FakeBackend::Respond(200, coded, {{c.field, c.value}});
    });
    TestServer server(backend.address());
    ASSERT_TRUE(server.ok()) << server.error();
    H2Client client(server.port());
    ASSERT_TRUE(client.ok()) << client.error();

    const Fields credentials = {{"authorization", "Bearer alice"}};
    const Fields extra = c.with_credentials ? credentials : Fields{};
    H2Response first = client.Wait(client.Get("/static/app.js", extra), kPatience);
    ExpectForwarded(first, 200, coded);
    EXPECT_EQ(Show(first.Header(c.field)), c.value);
    const std::string file = CacheFileFor(server.settings().CacheRoot, "/static/app.js");
    if (c.stored) {
      EXPECT_EQ(ReadFile(file), coded);
    } else {
      EXPECT_TRUE(RegularFilesUnder(server.settings().CacheRoot).empty());
      ExpectForwarded(client.Wait(client.Get("/static/app.js"), kPatience), 200, coded);
      EXPECT_EQ(backend.requests().size(), 2u);
    }
  }
}

TEST(LocalContentCache, UnreadableCacheFileIsPassedOverAndLeftAlone) {
  FakeBackend backend(NameTheRequest);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  // The file's place is taken by a directory: it opens but cannot be read,
  // and it cannot be replaced.
  const std::string file = CacheFileFor(server.settings().CacheRoot, "/static/app.js");
  fs::create_directories(file);

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ExpectForwarded(client.Wait(client.Get("/static/app.js"), kPatience), 200,
                    "backend GET /static/app.js");
  }
  EXPECT_EQ(backend.requests().size(), 2u);
  EXPECT_TRUE(fs::is_directory(file));
  // The failed replacement leaves no temporary file behind.
  EXPECT_TRUE(RegularFilesUnder(server.settings().CacheRoot).empty());
}

TEST(LocalContentCache, UnwritableCacheRootChangesNothingTheClientSees) {
  const std::string body = "export const answer = 42;\n";
  auto script = [&](const RecordedRequest&) {
    return FakeBackend::Respond(200, body, {{"Content-Type", "text/javascript"},
                                            {"X-Backend", "yes"}});
  };
  // Header fields with the values that legitimately differ blanked out.
  auto comparable = [](const H2Response& r) {
    Fields fields = r.headers;
    for (auto& [name, value] : fields) {
      if (name == "trace-id" || name == "date") value.assign(1, '*');
    }
    return fields;
  };

  // The reference: the same exchange with a working cache.
  FakeBackend working_backend(script);
  TestServer working(working_backend.address());
  ASSERT_TRUE(working.ok()) << working.error();
  H2Response reference;
  {
    H2Client client(working.port());
    ASSERT_TRUE(client.ok()) << client.error();
    reference = client.Wait(client.Get("/static/mod.js"), kPatience);
    ExpectForwarded(reference, 200, body);
  }
  ASSERT_FALSE(RegularFilesUnder(working.settings().CacheRoot).empty());

  struct Case {
    std::string name;
    std::string cache_root;  // relative to the server's directory
    std::string blocker;     // a regular file placed there, relative too
  };
  const std::vector<Case> cases = {
      {"cache root is a file", "blocked-cache", "blocked-cache"},
      {"cache root's parent is a file", "blocker/cache", "blocker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend(script);
    std::string blocker_path;
    TestServer server(backend.address(), [&](server::Settings& settings) {
      // The scratch directory is the one holding the root.
      std::string dir = fs::path(settings.Root).parent_path().parent_path().string();
      settings.CacheRoot = dir + "/" + c.cache_root;
      blocker_path = WriteFileAt(dir + "/" + c.blocker, "not a directory");
    });
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_FALSE(blocker_path.empty());

    H2Client client(server.port());
    ASSERT_TRUE(client.ok()) << client.error();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      H2Response r = client.Wait(client.Get("/static/mod.js"), kPatience);
      ExpectForwarded(r, 200, body);
      EXPECT_EQ(comparable(r), comparable(reference));
    }
    EXPECT_EQ(backend.requests().size(), 3u);
    EXPECT_EQ(ReadFile(blocker_path), "not a directory");
  }
}

TEST(LocalContentCache, ChunkedAnswerIsStoredDecoded) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/css\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n"
      "5\r\nhello\r\n"
      "1;ext=1\r\n,\r\n"
      "10\r\n world, in parts\r\n"
      "0\r\n"
      "\r\n";
  const std::string decoded = "hello, world, in parts";
  FakeBackend backend([&](const RecordedRequest&) {
    Action action;
    action.send = wire;
    action.piece_size = 7;
    action.piece_gap = 1ms;
    return action;
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectForwarded(client.Wait(client.Get("/static/chunked.css"), kPatience), 200, decoded);
  EXPECT_EQ(ReadFile(CacheFileFor(server.settings().CacheRoot, "/static/chunked.css")), decoded);
  ExpectLocalAnswer(client.Wait(client.Get("/static/chunked.css"), kPatience),
                    "/static/chunked.css", decoded, cache::ContentTypeFor("chunked.css"));
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(LocalContentCache, LargeBodyRoundTripsByteForByte) {
  const std::string big = Pattern(1 << 20, 2024);
  FakeBackend backend([&](const RecordedRequest&) {
    Action action = FakeBackend::Respond(200, big, {{"Content-Type", "application/wasm"}});
    action.piece_size = 64 * 1024;
    return action;
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectForwarded(client.Wait(client.Get("/static/blob.wasm"), kLongPatience), 200, big);
  EXPECT_TRUE(ReadFile(CacheFileFor(server.settings().CacheRoot, "/static/blob.wasm")) == big);
  ExpectLocalAnswer(client.Wait(client.Get("/static/blob.wasm"), kLongPatience),
                    "/static/blob.wasm", big, cache::ContentTypeFor("blob.wasm"));
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(LocalContentCache, CacheKeyOfAPathIsTheSameFromTheTreeAndFromTheCache) {
  FakeBackend backend([](const RecordedRequest&) {
    return FakeBackend::Respond(200, "from backend");
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  // Not in the tree: fetched, stored, then answered by the cache.
  ExpectForwarded(client.Wait(client.Get("/static/theme.css"), kPatience), 200, "from backend");
  H2Response from_cache = client.Wait(client.Get("/static/theme.css"), kPatience);
  ExpectLocalAnswer(from_cache, "/static/theme.css", "from backend",
                    cache::ContentTypeFor("theme.css"));

  // Now in the tree too: the tree answers first, under the same key.
  WriteFileAt(server.settings().Root + "static/theme.css", "from the tree");
  H2Response from_tree = client.Wait(client.Get("/static/theme.css"), kPatience);
  ExpectLocalAnswer(from_tree, "/static/theme.css", "from the tree",
                    cache::ContentTypeFor("theme.css"));
  EXPECT_EQ(Show(from_tree.Header("cache-key")), Show(from_cache.Header("cache-key")));
  EXPECT_EQ(backend.requests().size(), 1u);
}

// ---- Without a backend ---------------------------------------------------------

TEST(LocalContentBackendDown, EvenLocalContentFailsWith500) {
  TestServer server("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(server.ok()) << server.error();
  WriteFileAt(server.settings().Root + "index.html", "home");
  WriteFileAt(server.settings().Root + "static/site.css", "css");
  WriteFileAt(CacheFileFor(server.settings().CacheRoot, "/static/cached.js"), "cached");

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const std::string target : {"/", "/static/site.css", "/static/cached.js", "/api/x"}) {
    SCOPED_TRACE(target);
    H2Response r = client.Wait(client.Get(target), kPatience);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("cache-key").has_value());
    EXPECT_EQ(Show(r.Header("server")), server::kServerName);
  }
}

// ---- Concurrency -----------------------------------------------------------------

TEST(LocalContentConcurrency, ManyStreamsForOneUncachedKeyAllGetTheWholeBody) {
  constexpr int kClients = 4;
  constexpr int kStreamsPerClient = 25;
  const std::string big = Pattern(256 * 1024, 99);
  FakeBackend backend([&](const RecordedRequest&) {
    // Sent in pieces, so stores and reads of the key overlap.
    Action action = FakeBackend::Respond(200, big, {{"Content-Type", "application/x-big"}});
    action.piece_size = 32 * 1024;
    action.piece_gap = 1ms;
    return action;
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();

  struct Outcome {
    std::string error;
    int whole = 0;
    std::vector<std::string> faults;
  };
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Outcome& out = outcomes[c];
      H2Client client(server.port());
      if (!client.ok()) {
        out.error = client.error();
        return;
      }
      std::vector<int32_t> ids;
      for (int s = 0; s < kStreamsPerClient; ++s) ids.push_back(client.Get("/static/big.bin"));
      for (int32_t id : ids) {
        H2Response r = client.Wait(id, kLongPatience);
        if (r.complete && r.status == 200 && r.body == big) {
          ++out.whole;
        } else {
          out.faults.push_back("stream " + std::to_string(id) + ": status " +
                               std::to_string(r.status) + ", " + std::to_string(r.body.size()) +
                               " bytes, complete " + std::to_string(r.complete) + ", reset " +
                               std::to_string(r.reset));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    EXPECT_EQ(outcomes[c].error, "");
    EXPECT_EQ(outcomes[c].whole, kStreamsPerClient);
    for (const std::string& fault : outcomes[c].faults) ADD_FAILURE() << fault;
  }
  EXPECT_GE(backend.requests().size(), 1u);
  EXPECT_TRUE(ReadFile(CacheFileFor(server.settings().CacheRoot, "/static/big.bin")) == big);
  // Concurrent stores leave one file and no temporaries.
  EXPECT_EQ(RegularFilesUnder(server.settings().CacheRoot).size(), 1u);
}

}  // namespace
}  // namespace testing_support
