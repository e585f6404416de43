#include "platform/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Longest byte pattern in the table ("RIFF....WEBPVP", "<!DOCTYPE HTML").
constexpr size_t kMaxPattern = 16;

enum class Kind : uint8_t {
  kPattern,  // masked byte pattern
  kMp4,      // an ISO base media "ftyp" box naming an mp4 brand
};

// A kPattern row matches when the data, after `offset` bytes of any value
// (and, with skip_ws, after leading whitespace), holds `size` bytes such that
// byte[i] & mask[i] == pattern[i], followed by ' ' or '>' when `tag` is set.
// Invariant (checked below): pattern[i] & mask[i] == pattern[i], so a row
// cannot silently never match.
struct Signature {
  Kind kind = Kind::kPattern;
  uint8_t size = 0;
  uint8_t offset = 0;
  bool skip_ws = false;
  bool tag = false;
  std::array<uint8_t, kMaxPattern> pattern{};
  std::array<uint8_t, kMaxPattern> mask{};
  std::string_view type;
};

// A pattern matched byte for byte, written as a string literal (its
// terminating NUL is not part of it).
template <size_t N>
constexpr Signature Exact(const char (&pattern)[N], std::string_view type) {
  static_assert(N - 1 <= kMaxPattern);
  Signature s;
  s.size = N - 1;
  s.type = type;
  for (size_t i = 0; i + 1 < N; ++i) {
    s.pattern[i] = static_cast<uint8_t>(pattern[i]);
    s.mask[i] = 0xFF;
  }
  return s;
}

// Pattern and mask are written as string literals of equal length.
template <size_t N>
constexpr Signature Masked(const char (&pattern)[N], const char (&mask)[N],
                           std::string_view type) {
  Signature s = Exact(pattern, type);
  for (size_t i = 0; i + 1 < N; ++i) s.mask[i] = static_cast<uint8_t>(mask[i]);
  return s;
}

constexpr Signature AfterWhitespace(Signature s) {
  s.skip_ws = true;
  return s;
}

// The pattern starts `offset` bytes in; those bytes are not significant.
constexpr Signature At(uint8_t offset, Signature s) {
  s.offset = offset;
  return s;
}

// An HTML opening tag, written upper-case: letters are masked with 0xDF,
// which folds a-z onto A-Z and leaves every other byte distinct, so the match
// is ASCII case-insensitive. The tag may follow whitespace and must be
// terminated, so "<BR>" matches "<br>" but "<B" does not match "<BRX".
template <size_t N>
constexpr Signature Html(const char (&tag)[N]) {
  Signature s = AfterWhitespace(Exact(tag, kHtml));
  for (size_t i = 0; i < s.size; ++i) {
    if (s.pattern[i] >= 'A' && s.pattern[i] <= 'Z') s.mask[i] = 0xDF;
  }
  s.tag = true;
  return s;
}

constexpr Signature Mp4() {
  Signature s;
  s.kind = Kind::kMp4;
  s.type = "video/mp4";
  return s;
}

// First match wins. The order is the one browsers sniff in, so a body gets
// the type a browser would have picked for it: markup and documents,
// byte-order marks, images, audio/video, fonts, archives, WebAssembly.
constexpr Signature kSignatures[] = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    AfterWhitespace(Exact("<?xml", "text/xml; charset=utf-8")),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // The mark rows are four bytes long with the tail masked out, so a body
    // of a bare mark falls through to the text check.
    Masked("\xFE\xFF\0\0", "\xFF\xFF\0\0", "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\0\0", "\xFF\xFF\0\0", "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\0", "\xFF\xFF\xFF\0", kTextUtf8),

    Exact("\0\0\x01\0", "image/x-icon"),
    Exact("\0\0\x02\0", "image/x-icon"),  // cursor
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\0\0\0\0WEBPVP", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF",
           "image/webp"),
    Exact("\x89PNG\r\n\x1A\n", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),

    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    Masked("FORM\0\0\0\0AIFF", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", "audio/aiff"),
    Exact("ID3", "audio/mpeg"),
    Exact("OggS\0", "application/ogg"),
    Exact("MThd\0\0\0\x06", "audio/midi"),
    Masked("RIFF\0\0\0\0AVI ", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", "video/avi"),
    Masked("RIFF\0\0\0\0WAVE", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", "audio/wave"),
    Mp4(),

    // Embedded OpenType: "LP" after a 34-byte header of sizes and flags.
    At(34, Exact("LP", "application/vnd.ms-fontobject")),
    Exact("\0\x01\0\0", "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\0", "application/x-rar-compressed"),

    Exact("\0asm", "application/wasm"),
};

constexpr bool WellFormed(const Signature& s) {
  if (s.type.empty() || s.size > kMaxPattern) return false;
  if (s.kind == Kind::kMp4) return s.size == 0;
  if (s.size == 0) return false;
  for (size_t i = 0; i < kMaxPattern; ++i) {
    if ((s.pattern[i] & s.mask[i]) != s.pattern[i]) return false;
    if (i >= s.size && (s.pattern[i] != 0 || s.mask[i] != 0)) return false;
  }
  return true;
}
static_assert(std::ranges::all_of(kSignatures, WellFormed));

constexpr bool IsWhitespace(uint8_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Control bytes that do not occur in text: everything below 0x20 except
// TAB, LF, FF, CR and ESC (terminal escapes show up in plain-text logs).
constexpr uint32_t kBinaryControls = [] {
  uint32_t bits = 0;
  for (uint32_t c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) {
      bits |= uint32_t{1} << c;
    }
  }
  return bits;
}();

constexpr bool IsBinary(uint8_t c) {
  return c < 0x20 && (kBinaryControls >> c) & 1;
}

bool MatchesPattern(const Signature& s, std::string_view data) {
  size_t need = size_t{s.offset} + s.size + (s.tag ? 1 : 0);
  if (data.size() < need) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + s.offset;
  for (size_t i = 0; i < s.size; ++i) {
    if ((p[i] & s.mask[i]) != s.pattern[i]) return false;
  }
  return !s.tag || p[s.size] == ' ' || p[s.size] == '>';
}

// An ISO base media file opens with an "ftyp" box: big-endian box size,
// "ftyp", major brand, minor version, then compatible brands up to the end
// of the box. Any brand starting "mp4" makes it MP4; the minor version at
// bytes 12-15 is a number, not a brand, and is skipped.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t box = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                 uint32_t{p[2]} << 8 | uint32_t{p[3]};
  if (data.size() < box || box % 4 != 0) return false;
  if (std::memcmp(p + 4, "ftyp", 4) != 0) return false;
  if (std::memcmp(p + 8, "mp4", 3) == 0) return true;
  // box <= data.size() and both box and i are multiples of 4, so i + 3 is
  // still inside the data.
  for (size_t i = 16; i < box; i += 4) {
    if (std::memcmp(p + i, "mp4", 3) == 0) return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = std::string_view(data.data(), std::min(data.size(), kSniffLength));

  size_t ws = 0;
  while (ws < data.size() && IsWhitespace(static_cast<uint8_t>(data[ws]))) ++ws;
  std::string_view trimmed(data.data() + ws, data.size() - ws);

  for (const Signature& s : kSignatures) {
    bool hit = s.kind == Kind::kMp4
                   ? IsMp4(data)
                   : MatchesPattern(s, s.skip_ws ? trimmed : data);
    if (hit) return s.type;
  }

  for (char c : data) {
    if (IsBinary(static_cast<uint8_t>(c))) return kOctetStream;
  }
  return kTextUtf8;
}

}  // namespace platform
