/*
 * Feeds byte strings to DetectContentType and compares the type it returns. One table of named
 * cases, partly written out and partly generated, serves two tests: one checks the answer for the
 * whole input, the other runs each prefix from a buffer of exactly its size. A third test puts
 * each possible byte into plain text. The table also records precedence and limits, such as which
 * signature wins and that bytes after the first 512 do not count.
 */
#include "platform/sniff.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::literals;

// Types expected by many cases. kText and kBinary are also the two fallbacks when no signature
// matches: text, unless a binary byte is present.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kMp4 = "video/mp4";

// `data` is an owned string because many inputs hold NULs or are put together at run time. `want`
// is just a view, so it must refer to text that outlives the case, such as a literal.
struct Case {
  std::string name;
  std::string data;
  std::string_view want;
};

// An ISO base media box: big-endian `size`, then `rest` (type and payload),
// padded with NULs up to `total` bytes when `total` is longer.
std::string Box(uint32_t size, std::string_view rest, size_t total = 0) {
  // Each cast keeps the low byte, so 1024 becomes 00 00 04 00. The size written here is
  // independent of the real length, which lets a case claim more than it holds: Box(32,
  // "ftypmp42") is 12 bytes long.
  std::string out{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  out += rest;
  if (out.size() < total) out.resize(total, '\0');
  return out;
}

// Literals with a NUL inside need the `s` or `sv` suffix, or they would end at the first NUL. A
// hex escape also swallows hex digits that follow it, which is why "\x12\x34" and "AIFFCOMM" are
// separate literals.
std::vector<Case> Cases() {
  // Some MP4 rows rest on arithmetic. In a box of 508 bytes the last brand slot starts at 504,
  // where "mp41" is put. The four bytes at offset 12 are the minor version, so "mp42" there does
  // not count. A size of 256 is written 00 00 01 00, which is also the icon signature, and the
  // icon wins.
  std::vector<Case> cases = {
      // Markup and documents.
      {"html doctype", "<!DOCTYPE HTML PUBLIC>", kHtml},
      {"html doctype lower case", "<!doctype html>", kHtml},
      {"html mixed case", "<hTmL lang=en>", kHtml},
      {"html after whitespace", "\t\n\f\r <html>", kHtml},
      {"html after vertical tab", "\v<html>", kBinary},
      {"html not at the start", "x<html>", kText},
      {"html tag without terminator", "<HTMLX>", kText},
      {"html tag at end of data", "<html", kText},
      {"html tag ended by a tab", "<html\t>", kText},
      {"html doctype with a tab", "<!DOCTYPE\tHTML>", kText},
      {"html heading other than h1", "<h2>", kText},
      {"html comment", "<!-- x -->", kHtml},
      {"html comment without terminator", "<!--->", kText},
      {"html after utf-8 mark", "\xEF\xBB\xBF<html>", kText},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", " \r\n<?xml version", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after whitespace", "\n%PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"postscript cut short", "%!PS-Adobe", kText},

      // Byte-order marks.
      {"utf-16be mark", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le mark", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 mark", "\xEF\xBB\xBFhi", kText},
      {"bare utf-16be mark", "\xFE\xFF", kText},
      {"utf-16le mark cut short", "\xFF\xFE\0"s, kBinary},

      // Images.
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif unknown version", "GIF88a", kText},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp any chunk size", "RIFFxxxxWEBPVP", "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1A", kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"jpeg cut short", "\xFF\xD8", kText},

      // Audio and video.
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81", "video/webm"},
      {"aiff", "FORM\0\0\x12\x34" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"ogg without version byte", "OggS", kText},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"midi wrong header length", "MThd\0\0\0\x07"s, kBinary},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"riff of another form", "RIFF\x24\0\0\0WAVX"s, kBinary},

      // MP4: the box must fit in the sniffed bytes and its size be a multiple
      // of four; "mp4" counts as the major brand or any compatible brand.
      {"mp4 major brand", Box(12, "ftypmp41"), kMp4},
      {"mp4 compatible brand", Box(24, "ftypisom\0\0\x02\0isommp42"sv), kMp4},
      {"mp4 brand in the last slot", Box(508, "ftypisom", 600).replace(504, 4, "mp41"), kMp4},
      {"mp4 brand only in minor version", Box(20, "ftypisommp42isom"), kBinary},
      {"mp4 brand past the box", Box(16, "ftypisom\0\0\0\0mp42"sv), kBinary},
      {"mp4 size not a multiple of 4", Box(22, "ftypmp42", 22), kBinary},
      {"mp4 box longer than data", Box(32, "ftypmp42"), kBinary},
      {"mp4 box beyond 512 bytes", Box(1024, "ftypmp42", 1024), kBinary},
      {"mp4 shorter than a box header", Box(8, "ftypmp4"), kBinary},
      {"mp4 without ftyp", Box(12, "moovmp42"), kBinary},
      {"mp4 box size zero", Box(0, "ftypmp42"), kMp4},
      {"icon ahead of a 256-byte mp4 box", Box(256, "ftypmp42", 256), "image/x-icon"},

      // Fonts.
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"eot header is not significant", std::string(34, 'a') + "LP\x01",
       "application/vnd.ms-fontobject"},
      {"eot marker one byte early", std::string(33, 'a') + "LP", kText},
      {"eot cut short", std::string(34, 'a') + "L", kText},
      {"ttf", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"otf", "OTTO\0\x0B"s, "font/otf"},
      {"font collection", "ttcf\0\x01"s, "font/collection"},
      {"woff", "wOFF\0\x01"s, "font/woff"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},

      // Archives and WebAssembly.
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"gzip other method", "\x1F\x8B\x09", kBinary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"zip end record only", "PK\x05\x06", kBinary},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},

      // No signature: text unless a binary byte shows up in the first 512.
      {"empty", "", kText},
      {"whitespace only", " \t\r\n", kText},
      {"ascii text", "Hello, world!\n", kText},
      {"utf-8 text", "h\xC3\xA9llo", kText},
      {"terminal escapes", "\x1B[1mbold\x1B[0m\n", kText},
      {"control bytes", "\x01\x02\x03", kBinary},
      {"nul in the last sniffed byte", std::string(511, 'a') + '\0', kBinary},
      {"nul after 512 bytes", std::string(512, 'a') + '\0', kText},
  };

  // Only the first 512 bytes are looked at, whitespace included.
  cases.push_back({"html ending at byte 511", std::string(505, ' ') + "<html>", kHtml});
  // 506 spaces and the six characters of "<html>" make 512, so the terminator is the last byte
  // looked at.
  cases.push_back({"html ending at byte 512", std::string(506, ' ') + "<html>", kHtml});
  // One space more moves ">" to offset 512, out of reach, and the tag counts as unterminated.
  cases.push_back({"html terminator past 512", std::string(507, ' ') + "<html>", kText});
  // The bytes looked at are all whitespace here, so the tag goes unseen.
  cases.push_back({"html after 512 spaces", std::string(512, ' ') + "<html>", kText});

  // Every tag, in either case, with either terminator; never without one.
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                               "<BODY", "<BR", "<P", "<!--"}) {
    std::string lower(tag);
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    cases.push_back({std::string(tag) + ">", std::string(tag) + ">", kHtml});
    cases.push_back({lower + " ", lower + " ", kHtml});
    // The "x" stands where the terminator should be, so "<bx>" is text although it begins with a
    // known tag. By the same rule "<BR>" does not match as "<B" and needs its own entry.
    cases.push_back({lower + "x", lower + "x>", kText});
  }
  return cases;
}

// Makes binary input readable in failure messages: printable ASCII stays, other bytes become
// escapes such as \x1A, and input over 40 bytes is cut, with its full length added.
std::string Printable(std::string_view s) {
  std::string out;
  // With a signed char, bytes from 0x80 up would be negative and print with extra leading F
  // digits.
  for (unsigned char c : s.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      // An escape takes four characters and the closing NUL, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (s.size() > 40) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

TEST(Sniff, DetectsContentType) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name << ": " << Printable(c.data);
  }
}

// Which control bytes make otherwise plain text binary.
TEST(Sniff, BinaryDataBytes) {
  // The gaps in these ranges are the control bytes that text may contain: tab 0x09, line feed
  // 0x0A, form feed 0x0C, carriage return 0x0D and escape 0x1B. DEL and bytes from 0x80 up count
  // as text as well.
  auto binary = [](int b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  };
  // An int counter is needed, since an 8-bit one would wrap before reaching 256 and loop forever.
  for (int b = 0; b < 256; ++b) {
    // The letters around the byte keep it from being leading whitespace or the start of a
    // signature, so the result depends on the byte class alone.
    const std::string data{'x', char(b), 'y'};
    EXPECT_EQ(DetectContentType(data), binary(b) ? kBinary : kText) << "byte 0x" << std::hex << b;
  }
}

// Every prefix of every case, copied into a buffer of exactly its size, so
// that a sanitizer build catches any read past the end of a short input.
TEST(Sniff, ReadsOnlyItsInput) {
  for (const Case& c : Cases()) {
    // Starts with the empty prefix and goes one byte past the sniffing limit, so lengths on both
    // sides of the limit are tried; longer prefixes would add nothing.
    for (size_t n = 0; n <= std::min(c.data.size(), kSniffLength + 1); ++n) {
      // A fresh heap block per length puts the end of the allocation right behind the input. For
      // zero bytes it is still a valid pointer, though not one to read from.
      auto buf = std::make_unique<char[]>(n);
      std::memcpy(buf.get(), c.data.data(), n);
      // Checks just that some type comes back, because a prefix may differ from the whole:
      // "<html>" is HTML, but its prefix "<html" is text.
      EXPECT_FALSE(DetectContentType(std::string_view(buf.get(), n)).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform
