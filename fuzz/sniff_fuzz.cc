// Content sniffing of a response body.
//
// Checked: the answer is one of the documented kinds of MIME type (never
// empty), depends on the first kSniffLength bytes only, and is found without
// reading past the end of the data: the data is handed over in a heap buffer
// of exactly its size, and again cut to its first kSniffLength bytes, so
// AddressSanitizer sees any read beyond either end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_check.h"
#include "platform/sniff.h"

namespace {

std::string_view SniffCopy(std::string_view data) {
  std::unique_ptr<char[]> copy(new char[data.size()]);
  std::copy(data.begin(), data.end(), copy.get());
  return platform::DetectContentType(std::string_view(copy.get(), data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view type = platform::DetectContentType(input);
  const std::string shown(type);

  FUZZ_CHECK(!type.empty());
  size_t slash = type.find('/');
  FUZZ_CHECK(slash != std::string_view::npos && slash > 0 && slash + 1 < type.size(), shown);
  for (unsigned char c : type) FUZZ_CHECK(c >= 0x20 && c < 0x7f, shown);
  if (type.starts_with("text/")) FUZZ_CHECK(type.find("; charset=") != std::string_view::npos, shown);

  const std::string_view head = input.substr(0, platform::kSniffLength);
  FUZZ_CHECK(SniffCopy(head) == type, "differs on the first bytes alone: " + shown);
  FUZZ_CHECK(SniffCopy(input) == type, shown);

  // Nothing matched and no binary byte: plain text. Empty data is text.
  if (head.empty()) FUZZ_CHECK(type == "text/plain; charset=utf-8", shown);
  return 0;
}
