// Builds a Request from one HTTP/2 header block and decides what the layer
// does with it before any handler runs: reset the stream (malformed), answer
// 400 (connection-specific fields, a bad "te"), answer 431 (header list too
// large), or hand it on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_types.h"

namespace platform {

// Largest header list accepted, each field counted as name + value + 32.
inline constexpr uint64_t kMaxHeaderListSize = 1048896;

enum class RequestVerdict {
  kOk,
  kMalformed,      // reset the stream with PROTOCOL_ERROR
  kBadRequest,     // answer 400
  kTooLarge,       // answer 431
};

class H2RequestBuilder {
 public:
  // One field of the request header block, in arrival order.
  void OnField(std::string_view name, std::string_view value);

  // Ends the block. `end_stream` tells whether HEADERS carried END_STREAM.
  // On kOk, `request` is filled in (everything but ReadBody).
  RequestVerdict Finish(bool end_stream, std::string_view remote_addr, Request& request);

  // The request carried "expect: 100-continue" (removed from its fields by
  // Finish): its client may hold the body back until a 100 arrives.
  bool ExpectsContinue() const { return expects_continue_; }

  // A trailer field (a HEADERS block after the body); returns false when the
  // trailers make the request malformed.
  static bool IsValidTrailerField(std::string_view name, std::string_view value);

 private:
  void Fail(RequestVerdict verdict);

  RequestVerdict verdict_ = RequestVerdict::kOk;
  uint64_t list_size_ = 0;
  bool seen_regular_ = false;
  bool has_method_ = false, has_scheme_ = false, has_authority_ = false, has_path_ = false;
  std::string method_, scheme_, authority_, path_;
  std::string cookie_;
  bool has_cookie_ = false;
  std::string content_length_;
  bool has_content_length_ = false;
  bool expects_continue_ = false;
  HeaderMap header_;
};

// Parses a content-length value: 1 to 18 decimal digits (so it fits in 64
// bits). Returns -1 on anything else.
int64_t ParseContentLength(std::string_view value);

}  // namespace platform
