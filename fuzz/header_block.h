// The text form of an HTTP/2 request header block used by the request
// fuzz targets, so that seeds can be written by hand:
//
//   byte 0      flags, read by each target
//   then        one field a line ("\n"): the name up to the first ":" after
//               its first byte (so ":path:/x" is the field ":path" = "/x"),
//               the value after it; a line without one is a name with an
//               empty value. In names and values "\r", "\n", "\0" and "\t"
//               (backslash and letter) stand for those bytes.
//   "\n\n"      ends the block; what follows is the request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

struct HeaderBlock {
  uint8_t flags = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

inline std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[i + 1]) {
        case 'r': out.push_back('\r'); ++i; continue;
        case 'n': out.push_back('\n'); ++i; continue;
        case '0': out.push_back('\0'); ++i; continue;
        case 't': out.push_back('\t'); ++i; continue;
        default: break;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

inline HeaderBlock ParseHeaderBlock(const uint8_t* data, size_t size) {
  HeaderBlock block;
  if (size == 0) return block;
  block.flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t end = rest.find("\n\n");
  if (end != std::string_view::npos) {
    block.body.assign(rest.substr(end + 2));
    rest = rest.substr(0, end);
  }
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    size_t colon = line.size() > 1 ? line.find(':', 1) : std::string_view::npos;
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    block.fields.emplace_back(Unescape(name), Unescape(value));
  }
  return block;
}

}  // namespace fuzz
