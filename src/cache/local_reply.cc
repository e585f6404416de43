/*
 * Sets the headers from `name` and `key`, then moves the body into the response without copying
 * it.
 */
#include "cache/local_reply.h"

#include "cache/mime.h"

namespace cache {

void LocalReply(platform::Response& response, std::string&& body, std::string_view name,
                std::string_view key) {
  std::string cache_key;
  cache_key.reserve(key.size());
  // Appends the runs between slashes: "/ab/cd/ef" gives "abcdef". The last run ends at key.size(),
  // so `start` passes the end and the loop stops.
  for (size_t start = 0; start < key.size();) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) slash = key.size();
    cache_key.append(key, start, slash - start);
    start = slash + 1;
  }
  response.Header().SetCanonical("Content-Type", ContentTypeFor(name));
  response.Header().SetCanonical("Cache-Control", std::string(kLocalCacheControl));
  response.Header().SetCanonical("Cache-Key", std::move(cache_key));
  response.Write(std::move(body));
}

}  // namespace cache
