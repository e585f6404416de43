// Request targets and paths: parsing, decoding, escaping, cleaning, joining
// under a root, the router's redirects of unclean paths, and the static
// tree's file lookup. The whole input is one path (or target).
//
// Checked: every clean is idempotent; CleanAbsolutePath gives "/" or a path
// starting with "/" with no empty, "." or ".." segment and no trailing "/";
// joining a cleaned path under a root never leaves the root; EscapePath
// gives a valid encoded path that decodes back to its input;
// EscapeEncodedPath gives a valid encoded path, its input when that was one,
// naming the same resource when the input decoded; a parsed
// target reassembles to the input; a redirect of an unclean path leads to a
// path the router lets through; GetStatic never reads a file outside its
// root; and the cache file for a path is "/xx/xx/<28 hex digits>" under the
// cache root whatever the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "fuzz_check.h"
#include "platform/files.h"
#include "platform/router.h"
#include "static/static.h"

namespace {

constexpr std::string_view kFixedRoot = "/srv/root";
constexpr std::string_view kSecret = "outside the root: must never be served";

// True when some "/"-separated segment of `path` equals `segment`.
bool HasSegment(std::string_view path, std::string_view segment) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == segment) return true;
    pos = end + 1;
  }
  return false;
}

// Within `root`: the root itself or a path below it.
bool IsUnder(std::string_view path, std::string_view root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

void CheckAbsoluteClean(std::string_view input, const std::string& cleaned, const char* what) {
  const std::string shown = std::string(what) + "(" + fuzz::Printable(input) + ") = " +
                            fuzz::Printable(cleaned);
  FUZZ_CHECK(cleaned.starts_with('/'), shown);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos, shown);
  std::string_view rest = std::string_view(cleaned).substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);  // CleanRequestPath keeps one
  if (!rest.empty()) {
    FUZZ_CHECK(!HasSegment(rest, "."), shown);
    FUZZ_CHECK(!HasSegment(rest, ".."), shown);
    FUZZ_CHECK(!HasSegment(rest, ""), shown);
  }
}

// A small tree for GetStatic: <dir>/root holds the files it may serve,
// <dir>/secret sits beside it.
struct Tree {
  std::string dir;
  std::string root;

  Tree() {
    char tmpl[] = "/tmp/torvel-path-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    root = dir + "/root";
    namespace fs = std::filesystem;
    fs::create_directories(root + "/dir/sub");
    fs::create_directories(root + "/empty");
    Write(dir + "/secret", kSecret);
    Write(root + "/secret", "inside");
    Write(root + "/index.html", "index");
    Write(root + "/a.txt", "a");
    Write(root + "/dir/index.html", "dir index");
    Write(root + "/dir/sub/b.txt", "b");
    Write(root + "/..x", "dots");
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }
};

const Tree& TheTree() {
  static const Tree tree;
  return tree;
}

void CheckStatic(std::string_view path) {
  const Tree& tree = TheTree();
  for (const std::string& root : {tree.root, tree.root + "/"}) {
    static_files::StaticFile file = static_files::GetStatic(root, "index.html", path);
    if (file.filename.empty()) {
      FUZZ_CHECK(file.data.empty());
      continue;
    }
    FUZZ_CHECK(IsUnder(file.filename, tree.root),
               "GetStatic(" + fuzz::Printable(path) + ") read " + fuzz::Printable(file.filename));
    FUZZ_CHECK(!HasSegment(file.filename, ".."), fuzz::Printable(file.filename));
    FUZZ_CHECK(file.data != kSecret, "GetStatic(" + fuzz::Printable(path) + ") read the secret");
  }
}

void CheckRoute(std::string_view target, const platform::ParsedTarget& parsed) {
  platform::Request request;
  request.Method = "GET";
  request.Proto = "HTTP/2.0";
  request.RawPath = parsed.RawPath;
  request.RawQuery = parsed.RawQuery;
  request.Path = parsed.Path;
  std::optional<platform::RouterAnswer> answer = platform::Route(request);
  if (!answer) {
    FUZZ_CHECK(platform::CleanRequestPath(request.Path) == request.Path);
    return;
  }
  if (parsed.RawPath == "*") {
    FUZZ_CHECK(answer->status == 200);
    return;
  }
  FUZZ_CHECK(answer->status == 301, std::to_string(answer->status));
  const std::string location(answer->header.Get("Location"));
  const std::string shown = fuzz::Printable(target) + " -> " + fuzz::Printable(location);
  std::optional<platform::ParsedTarget> next = platform::ParseTarget(location);
  FUZZ_CHECK(next.has_value(), "redirect to an unparsable target: " + shown);
  FUZZ_CHECK(next->Path == platform::CleanRequestPath(parsed.Path), "redirect path: " + shown);
  FUZZ_CHECK(next->RawQuery == parsed.RawQuery, "redirect query: " + shown);
  request.RawPath = next->RawPath;
  request.RawQuery = next->RawQuery;
  request.Path = next->Path;
  FUZZ_CHECK(!platform::Route(request).has_value(), "redirect loop: " + shown);
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckCacheKey(std::string_view path) {
  const std::string key = cache::MakeKey(path);
  FUZZ_CHECK(key.size() == 35 && key[0] == '/' && key[3] == '/' && key[6] == '/' &&
                 IsLowerHex(key.substr(1, 2)) && IsLowerHex(key.substr(4, 2)) &&
                 IsLowerHex(key.substr(7)),
             fuzz::Printable(path) + " -> " + fuzz::Printable(key));
  const std::string file = platform::JoinPath("/app/cache", key);
  FUZZ_CHECK(file == "/app/cache" + key, fuzz::Printable(file));
  FUZZ_CHECK(cache::IsCacheablePath(path) == path.starts_with("/static/"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view p(reinterpret_cast<const char*>(data), size);
  const std::string shown = fuzz::Printable(p);

  // Cleaning.
  const std::string abs = platform::CleanAbsolutePath(p);
  CheckAbsoluteClean(p, abs, "CleanAbsolutePath");
  FUZZ_CHECK(abs == "/" || !abs.ends_with('/'), shown);
  FUZZ_CHECK(platform::CleanAbsolutePath(abs) == abs, "not idempotent: " + shown);
  FUZZ_CHECK(platform::CleanPath(abs) == abs, "CleanPath disagrees on " + fuzz::Printable(abs));

  const std::string req = platform::CleanRequestPath(p);
  CheckAbsoluteClean(p, req, "CleanRequestPath");
  FUZZ_CHECK(platform::CleanRequestPath(req) == req, "not idempotent: " + shown);
  FUZZ_CHECK(req == abs || req == abs + "/", shown + " -> " + fuzz::Printable(req));

  const std::string any = platform::CleanPath(p);
  FUZZ_CHECK(!any.empty());
  FUZZ_CHECK(platform::CleanPath(any) == any, "CleanPath not idempotent: " + shown);
  FUZZ_CHECK(any.find("//") == std::string::npos, shown);
  FUZZ_CHECK(any == "/" || any == "." || !any.ends_with('/'), shown);
  if (any.starts_with('/')) FUZZ_CHECK(!HasSegment(any, ".."), shown);
  if (p.starts_with('/')) FUZZ_CHECK(any == abs, shown);

  // Joining under a root.
  for (std::string_view root : {kFixedRoot, std::string_view("/srv/root/")}) {
    const std::string joined = platform::JoinPath(root, abs);
    FUZZ_CHECK(IsUnder(joined, kFixedRoot), shown + " joined to " + fuzz::Printable(joined));
    FUZZ_CHECK(!HasSegment(joined, ".."), fuzz::Printable(joined));
    FUZZ_CHECK(platform::CleanPath(joined) == joined, fuzz::Printable(joined));
  }

  // Escaping and decoding.
  const std::string escaped = platform::EscapePath(p);
  FUZZ_CHECK(platform::IsValidEncodedPath(escaped), fuzz::Printable(escaped));
  for (unsigned char c : escaped) {
    FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#', fuzz::Printable(escaped));
  }
  std::optional<std::string> decoded = platform::PercentDecode(escaped);
  FUZZ_CHECK(decoded.has_value() && *decoded == p, "escape round trip: " + shown);
  if (platform::IsValidEncodedPath(p)) {
    FUZZ_CHECK(platform::PercentDecode(p).has_value(), shown);
  }
  // Escaping an encoded path: always valid, the same when it was valid, and
  // naming the same resource when it decoded.
  const std::string reescaped = platform::EscapeEncodedPath(p);
  FUZZ_CHECK(platform::IsValidEncodedPath(reescaped), fuzz::Printable(reescaped));
  if (platform::IsValidEncodedPath(p)) FUZZ_CHECK(reescaped == p, shown);
  if (std::optional<std::string> named = platform::PercentDecode(p)) {
    FUZZ_CHECK(platform::PercentDecode(reescaped) == named, "re-escape changed " + shown);
  }
  std::optional<std::string> plain = platform::PercentDecode(p);
  if (plain) {
    FUZZ_CHECK(plain->size() <= p.size());
    if (p.find('%') == std::string_view::npos) FUZZ_CHECK(*plain == p);
  }

  // The input as a request target.
  std::optional<platform::ParsedTarget> parsed = platform::ParseTarget(p);
  if (parsed) {
    if (p == "*") {
      FUZZ_CHECK(parsed->RawPath == "*" && parsed->Path == "*");
    } else {
      FUZZ_CHECK(parsed->RawPath.starts_with('/'), shown);
      FUZZ_CHECK(parsed->RawPath.find('?') == std::string::npos, shown);
      const bool has_query = parsed->RawPath.size() < p.size();
      FUZZ_CHECK(parsed->RawPath + (has_query ? "?" + parsed->RawQuery : "") == p, shown);
      std::optional<std::string> path = platform::PercentDecode(parsed->RawPath);
      FUZZ_CHECK(path && *path == parsed->Path, shown);
    }
    CheckRoute(p, *parsed);
  } else if (p.starts_with('/')) {
    FUZZ_CHECK(!platform::PercentDecode(p.substr(0, p.find('?'))).has_value(),
               "target refused: " + shown);
  }

  // The static tree and the cache, by the decoded path as the handler
  // passes it.
  const std::string_view handler_path = parsed ? std::string_view(parsed->Path) : p;
  CheckStatic(handler_path);
  CheckCacheKey(handler_path);
  return 0;
}
