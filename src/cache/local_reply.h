// The answer both local sources (the static tree and the cache) give.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_types.h"

namespace cache {

inline constexpr std::string_view kLocalCacheControl = "max-age=31536000";

// Answers 200 with `body`: "Content-Type" by the extension of `name`,
// "Cache-Control" of one year, and "Cache-Key" = `key` without its "/".
void LocalReply(platform::Response& response, std::string&& body, std::string_view name,
                std::string_view key);

}  // namespace cache
