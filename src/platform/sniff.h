// Content sniffing: a Content-Type for a response body that arrives without
// one, decided from its first bytes the way browsers do (WHATWG MIME
// Sniffing, unknown-type rules with scriptable types sniffed).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Bytes of the body DetectContentType looks at; a writer that sniffs needs
// to buffer no more than this before sending the header block.
inline constexpr size_t kSniffLength = 512;

// Content type of `data`, looking at no more than its first kSniffLength
// bytes. Always a valid MIME type: "application/octet-stream" when nothing
// matched and the bytes look binary, "text/plain; charset=utf-8" when nothing
// matched otherwise (including empty data). The result points to static
// storage.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform
