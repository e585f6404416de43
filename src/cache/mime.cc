#include "cache/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/header_map.h"

namespace cache {

using platform::EqualsIgnoreCase;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kUtf8Charset = "; charset=utf-8";

struct BuiltIn {
  std::string_view extension;
  std::string_view type;
};

// Types the server knows without any host database. Glob files only add
// extensions missing from here; mime.types files may replace these.
constexpr BuiltIn kBuiltIns[] = {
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

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = platform::AsciiLower(c);
  return out;
}

constexpr bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipOws(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsOws(s[n])) ++n;
  return s.substr(n);
}

// Bytes allowed inside a quoted-string, and after a backslash in one
// (RFC 9110 5.6.4); obs-text (0x80-0xFF) is accepted in both.
constexpr bool IsQdText(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}
constexpr bool IsQuotedPairText(unsigned char c) {
  return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
}

// Length of the quoted-string at the start of `s`, quotes included; 0 when
// `s` does not start with a complete one.
size_t QuotedStringLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size() || !IsQuotedPairText(static_cast<unsigned char>(s[i]))) return 0;
    } else if (!IsQdText(c)) {
      return 0;
    }
  }
  return 0;
}

struct MediaType {
  std::string_view top_level;
  bool has_charset = false;
};

// Parses `s` as an RFC 9110 media type:
//
//   type "/" subtype *( OWS ";" OWS [ name OWS "=" OWS value ] )
//
// with type, subtype and name tokens and value a token or a quoted-string.
// Whitespace is allowed around ";" and "=" but not before the type nor after
// the last parameter unless a ";" follows it; an empty parameter (";;" or a
// trailing ";") is allowed. A parameter name given twice, in any case, makes
// the type ambiguous and is rejected. nullopt when `s` is not a media type.
std::optional<MediaType> ParseMediaType(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || !platform::IsToken(s.substr(0, slash))) {
    return std::nullopt;
  }
  MediaType media{.top_level = s.substr(0, slash)};
  std::string_view rest = s.substr(slash + 1);
  size_t subtype_end = std::min(rest.find_first_of("; \t"), rest.size());
  if (!platform::IsToken(rest.substr(0, subtype_end))) return std::nullopt;
  rest.remove_prefix(subtype_end);

  std::vector<std::string_view> names;
  while (!rest.empty()) {
    rest = SkipOws(rest);
    if (rest.empty() || rest[0] != ';') return std::nullopt;
    rest = SkipOws(rest.substr(1));
    if (rest.empty() || rest[0] == ';') continue;

    size_t name_end = std::min(rest.find_first_of("= \t"), rest.size());
    std::string_view name = rest.substr(0, name_end);
    if (!platform::IsToken(name)) return std::nullopt;
    rest = SkipOws(rest.substr(name_end));
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = SkipOws(rest.substr(1));

    size_t value_end;
    if (!rest.empty() && rest[0] == '"') {
      value_end = QuotedStringLength(rest);
      if (value_end == 0) return std::nullopt;
    } else {
      value_end = std::min(rest.find_first_of("; \t"), rest.size());
      if (!platform::IsToken(rest.substr(0, value_end))) return std::nullopt;
    }
    rest.remove_prefix(value_end);

    for (std::string_view seen : names) {
      if (EqualsIgnoreCase(seen, name)) return std::nullopt;
    }
    names.push_back(name);
    if (EqualsIgnoreCase(name, "charset")) media.has_charset = true;
  }
  return media;
}

// The type to store for `type` as read from a host file: nullopt when it is
// not a media type; a text type without a charset gets UTF-8, replacing any
// trailing empty parameters ("text/plain;" becomes "text/plain; charset=utf-8").
std::optional<std::string> StoredType(std::string_view type) {
  std::optional<MediaType> media = ParseMediaType(type);
  if (!media) return std::nullopt;
  if (media->has_charset || !EqualsIgnoreCase(media->top_level, "text")) {
    return std::string(type);
  }
  // A token or quoted-string never ends in ";" or whitespace, so these are
  // only separators of empty parameters.
  size_t end = type.find_last_not_of("; \t");
  std::string stored(type.substr(0, end + 1));
  stored += kUtf8Charset;
  return stored;
}

// Not noexcept on purpose: libstdc++ then keeps each key's hash in its node,
// and a lookup compares stored hashes instead of hashing every key it passes.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TypeMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// Every entry is kept under its extension as written and under the
// lower-case form of it. Two extensions that differ only by case share a
// lower-case key; the one set last owns it.
struct Entries {
  TypeMap exact;
  TypeMap lower;

  void Set(std::string_view extension, std::string type) {
    lower.insert_or_assign(AsciiLower(extension), type);
    exact.insert_or_assign(std::string(extension), std::move(type));
  }
};

// Opens `path` for reading. A directory does not count as opening, so it
// cannot stand in for a database file and hide the ones after it.
bool OpenFile(const std::string& path, std::ifstream& in) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  in.open(path);
  return in.is_open();
}

// Reads one line without its terminator, "\n" or "\r\n".
bool ReadLine(std::ifstream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// A shared-MIME glob file: "weight:type:glob[:flags...]" lines in decreasing
// weight, "#" comment lines. Only "*.ext" globs with no further glob
// characters name an extension; each adds its extension only when the table
// does not have it yet, so built-ins and the earlier (heavier) lines win.
void ReadGlobFile(std::ifstream& in, Entries& entries) {
  std::string line;
  while (ReadLine(in, line)) {
    if (line.starts_with('#')) continue;
    std::string_view rest = line;
    size_t first = rest.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = rest.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view type = rest.substr(first + 1, second - first - 1);
    std::string_view glob = rest.substr(second + 1);
    glob = glob.substr(0, glob.find(':'));

    if (glob.size() < 3 || !glob.starts_with("*.")) continue;
    std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[", 1) != std::string_view::npos) continue;
    if (entries.exact.contains(extension)) continue;
    std::optional<std::string> stored = StoredType(type);
    if (!stored) continue;
    entries.Set(extension, std::move(*stored));
  }
}

// A classic mime.types file: a type and then its extensions, without dots,
// separated by white space; "#" comments to the end of the line. Its entries
// replace whatever the table held for those extensions.
void ReadMimeTypesFile(std::ifstream& in, Entries& entries) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  std::string line;
  std::vector<std::string_view> fields;
  while (ReadLine(in, line)) {
    std::string_view rest = line;
    rest = rest.substr(0, rest.find('#'));
    fields.clear();
    while (true) {
      size_t start = rest.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = std::min(rest.find_first_of(kSpace), rest.size());
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() < 2) continue;
    std::optional<std::string> stored = StoredType(fields[0]);
    if (!stored) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string extension(1, '.');
      extension.append(fields[i]);
      entries.Set(extension, *stored);
    }
  }
}

}  // namespace

struct MimeTable::Impl {
  Entries entries;
};

MimeTable MimeTable::Load(const MimeSources& sources) {
  auto impl = std::make_shared<Impl>();
  for (const BuiltIn& entry : kBuiltIns) impl->entries.Set(entry.extension, std::string(entry.type));

  bool globs_read = false;
  for (const std::string& path : sources.glob_files) {
    std::ifstream in;
    if (!OpenFile(path, in)) continue;
    ReadGlobFile(in, impl->entries);
    globs_read = true;
    break;
  }
  if (!globs_read) {
    for (const std::string& path : sources.mime_types_files) {
      std::ifstream in;
      if (OpenFile(path, in)) ReadMimeTypesFile(in, impl->entries);
    }
  }

  MimeTable table;
  table.impl_ = std::move(impl);
  return table;
}

std::string_view MimeTable::Lookup(std::string_view extension) const {
  if (!impl_ || extension.empty()) return {};
  const Entries& entries = impl_->entries;
  if (auto it = entries.exact.find(extension); it != entries.exact.end()) return it->second;
  if (auto it = entries.lower.find(AsciiLower(extension)); it != entries.lower.end()) {
    return it->second;
  }
  return {};
}

const MimeTable& DefaultMimeTable() {
  static const MimeTable table = MimeTable::Load(MimeSources{});
  return table;
}

std::string_view ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

std::string ContentTypeFor(std::string_view name) {
  const std::string_view extension = ExtensionOf(name);
  if (extension.empty()) return std::string(kOctetStream);
  // A site serves a handful of extensions, and the host's table holds a
  // thousand or so: the types last found are kept per worker thread, by a
  // hash of the extension. The default table never changes, and what a
  // slot keeps points into it.
  struct Kept {
    std::array<char, 15> extension{};
    uint8_t size = 0;
    std::string_view type;
  };
  constexpr size_t kSlots = 16;
  thread_local std::array<Kept, kSlots> kept;
  const bool keepable = extension.size() <= Kept{}.extension.size();
  const size_t hash = extension.size() * 31 + static_cast<unsigned char>(extension.back()) * 7 +
                      static_cast<unsigned char>(extension[extension.size() > 1 ? 1 : 0]);
  Kept& slot = kept[hash % kSlots];
  if (keepable && slot.size == extension.size() &&
      std::equal(extension.begin(), extension.end(), slot.extension.begin())) {
    return std::string(slot.type);
  }
  std::string_view type = DefaultMimeTable().Lookup(extension);
  if (type.empty()) type = kOctetStream;
  if (keepable) {
    std::copy(extension.begin(), extension.end(), slot.extension.begin());
    slot.size = static_cast<uint8_t>(extension.size());
    slot.type = type;
  }
  return std::string(type);
}

}  // namespace cache
