// The MIME table loaded from a host database whose contents are the input,
// read once as a shared-MIME glob file and once as a mime.types file.
//
// Checked, for every extension the input could have registered (and the
// built-in ones, in their own and other cases): a type found is non-empty,
// a media type "type/subtype[; params]" fit for a header value (no control
// byte other than tab), and a "text/" type names a charset. A glob file
// never replaces a built-in entry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/mime.h"
#include "fuzz_check.h"

namespace {

// The built-in entries as the table documents them.
constexpr std::pair<std::string_view, std::string_view> kBuiltIns[] = {
    {".css", "text/css; charset=utf-8"},   {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".png", "image/png"},                 {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},         {".xml", "text/xml; charset=utf-8"},
};

struct TempDir {
  std::string dir;
  std::string file;
  std::string missing;
  TempDir() {
    // tmpfs when there is one: on ext4 a truncated and rewritten file is
    // flushed to disk, which costs milliseconds per input.
    std::error_code ec;
    std::string tmpl = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm/torvel-mime-fuzz-XXXXXX"
                           : "/tmp/torvel-mime-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    file = dir + "/db";
    missing = dir + "/missing";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const TempDir& Dir() {
  static const TempDir dir;
  return dir;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string UpperString(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The parameter names of a media type's parameter list, quoted strings
// skipped over.
std::vector<std::string> ParameterNames(std::string_view params) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < params.size()) {
    // At the start of a parameter (after a ";").
    while (i < params.size() && (params[i] == ' ' || params[i] == '\t' || params[i] == ';')) ++i;
    size_t start = i;
    while (i < params.size() && params[i] != '=' && params[i] != ';') ++i;
    std::string_view name = params.substr(start, i - start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names.push_back(LowerString(name));
    if (i < params.size() && params[i] == '=') {
      ++i;
      while (i < params.size() && (params[i] == ' ' || params[i] == '\t')) ++i;
      if (i < params.size() && params[i] == '"') {
        for (++i; i < params.size() && params[i] != '"'; ++i) {
          if (params[i] == '\\') ++i;
        }
        ++i;
      }
      while (i < params.size() && params[i] != ';') ++i;
    }
  }
  return names;
}

void CheckType(std::string_view extension, std::string_view type, const char* source) {
  if (type.empty()) return;
  const std::string shown =
      std::string(source) + ": " + fuzz::Printable(extension) + " -> " + fuzz::Printable(type);
  for (unsigned char c : type) {
    FUZZ_CHECK((c >= 0x20 || c == '\t') && c != 0x7f, "control byte in " + shown);
  }
  size_t slash = type.find('/');
  FUZZ_CHECK(slash != std::string_view::npos && slash > 0, "not a media type: " + shown);
  size_t subtype_end = type.find_first_of("; \t", slash);
  FUZZ_CHECK(subtype_end != slash + 1, "empty subtype: " + shown);
  if (LowerString(type.substr(0, slash)) == "text") {
    bool charset = false;
    if (subtype_end != std::string_view::npos) {
      for (const std::string& name : ParameterNames(type.substr(subtype_end))) {
        charset |= name == "charset";
      }
    }
    FUZZ_CHECK(charset, "text type without a charset: " + shown);
  }
}

// Extensions the input could register in either format, and the built-ins.
std::vector<std::string> Candidates(std::string_view input) {
  std::vector<std::string> out;
  for (const auto& [extension, type] : kBuiltIns) {
    out.emplace_back(extension);
    out.push_back(UpperString(extension));
  }
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Glob line: the third ":"-field.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) {
      std::string_view glob = line.substr(second + 1);
      glob = glob.substr(0, glob.find(':'));
      if (glob.starts_with('*')) out.emplace_back(glob.substr(1));
    }
    // mime.types line: every blank-separated field after the first.
    std::string_view rest = line.substr(0, line.find('#'));
    bool first_field = true;
    while (true) {
      size_t start = rest.find_first_not_of(" \t\r\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = std::min(rest.find_first_of(" \t\r\v\f"), rest.size());
      if (!first_field) {
        std::string extension = "." + std::string(rest.substr(0, end));
        out.push_back(UpperString(extension));
        out.push_back(std::move(extension));
      }
      first_field = false;
      rest.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const TempDir& dir = Dir();
  {
    ::unlink(dir.file.c_str());  // a new file, not a truncated one
    std::ofstream out(dir.file, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) std::abort();
  }

  cache::MimeSources as_globs;
  as_globs.glob_files = {dir.missing, dir.file};
  as_globs.mime_types_files = {dir.missing};
  const cache::MimeTable globs = cache::MimeTable::Load(as_globs);

  cache::MimeSources as_mime_types;
  as_mime_types.glob_files = {dir.missing, dir.dir};  // a directory does not count
  as_mime_types.mime_types_files = {dir.file, dir.missing, dir.file};
  const cache::MimeTable mime_types = cache::MimeTable::Load(as_mime_types);

  for (const std::string& extension : Candidates(input)) {
    CheckType(extension, globs.Lookup(extension), "globs2");
    CheckType(extension, mime_types.Lookup(extension), "mime.types");
  }
  for (const auto& [extension, type] : kBuiltIns) {
    FUZZ_CHECK(globs.Lookup(extension) == type,
               "glob file replaced " + std::string(extension) + " with " +
                   fuzz::Printable(globs.Lookup(extension)));
  }
  FUZZ_CHECK(globs.Lookup("").empty() && mime_types.Lookup("").empty());
  return 0;
}
