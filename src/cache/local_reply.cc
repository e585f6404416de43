#include "cache/local_reply.h"

#include "cache/mime.h"

namespace cache {

void LocalReply(platform::Response& response, std::string&& body, std::string_view name,
                std::string_view key) {
  std::string cache_key;
  cache_key.reserve(key.size());
  for (char c : key) {
    if (c != '/') cache_key += c;
  }
  response.Header().Set("Content-Type", ContentTypeFor(name));
  response.Header().Set("Cache-Control", std::string(kLocalCacheControl));
  response.Header().Set("Cache-Key", std::move(cache_key));
  response.Write(std::move(body));
}

}  // namespace cache
