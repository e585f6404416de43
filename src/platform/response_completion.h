// What the protocol layers add to a finished answer before it goes out:
// Date, a sniffed Content-Type, the length, and the removal of
// connection-specific fields.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_types.h"

namespace platform {

struct CompletedHead {
  int status = 200;
  // Field names lower-case for HTTP/2, canonical for HTTP/1.1; one entry per
  // value. The texts are the response's own header texts, constants, or
  // kept in `storage`: valid while the response's header and this head
  // live, and the header is not changed.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  bool send_body = true;         // false for HEAD and for statuses without a body
  bool close_connection = false;  // the answer said "Connection: close"
  // Lower-cased names, the length and the date. On the heap, so that moving
  // the head leaves the views above valid.
  std::unique_ptr<char[]> storage;
};

enum class WireProtocol { kHttp2, kHttp1 };

// HTTP/2: a content-length goes out only for bodies of at most this many
// bytes, and for empty answers: answers behave as if each stream's output
// passed a buffer of this size, whose first overflow sends the head without
// a length.
inline constexpr size_t kStreamBufferSize = 4096;

// The fields of an HTTP/2 answer depend on no more of its body than this:
// the length is given up to kStreamBufferSize bytes, and a type is sniffed
// from fewer. A HEAD answer needs no more of a body than this.
inline constexpr size_t kBodyBytesAHeadNeeds = kStreamBufferSize + 1;

// Completes `response` for sending. `head_request` tells whether the request
// method was HEAD.
CompletedHead CompleteResponse(Response& response, bool head_request, WireProtocol protocol);

}  // namespace platform
