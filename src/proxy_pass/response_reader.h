// Push parser for the HTTP/1.x responses the backend sends on a persistent
// connection. The caller feeds whatever the socket returned; between calls
// the parser keeps only the unfinished line and the last header (a folded line
// may still extend it), so the work stays linear in the input however the
// bytes are split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/header_map.h"

namespace proxy_pass {

enum class ReaderError {
  kMalformedStatusLine = 1,
  kMalformedVersion,
  kMalformedStatusCode,
  kMalformedHeaderLine,
  kBadContentLength,
  kUnsupportedTransferEncoding,
  kMalformedChunk,
  kUnexpectedEof,
  kUnsupportedStatus,  // 101 Switching Protocols, or a status code below 100
};

// Category named "backend response".
const std::error_category& ReaderCategory();
std::error_code make_error_code(ReaderError e);

struct ResponseHead {
  std::string Proto;  // "HTTP/1.1"
  int ProtoMajor = 0, ProtoMinor = 0;
  int StatusCode = 0;
  platform::HeaderMap Header;
};

class ResponseParser {
 public:
  enum class State { kHead, kBody, kDone, kError };

  // `request_was_head`: the client's method was HEAD, so the response has no
  // body whatever its headers say.
  explicit ResponseParser(bool request_was_head);

  // Consumes bytes and returns how many were used. Stops at the end of the
  // response: after kDone the rest of `data` is left to the caller. Once the
  // state is kDone or kError nothing more is consumed.
  size_t Feed(std::string_view data);
  // The backend closed the connection.
  void FeedEof();

  State state() const;
  std::error_code error() const { return error_; }
  // Valid once state() is kBody or kDone.
  const ResponseHead& head() const { return head_; }
  ResponseHead& head() { return head_; }
  // Decoded body bytes so far; kept when the stream ends early.
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  // After kDone: whether the connection can carry another exchange.
  bool KeepAlive() const;

 private:
  // Where the next byte belongs. The line-based steps collect bytes into
  // line_ until LF.
  enum class Step : uint8_t {
    kStatusLine,
    kHeaderLine,
    kFixedBody,      // remaining_ bytes left
    kChunkSize,
    kChunkData,      // remaining_ bytes left in this chunk
    kChunkDataEnd,   // CR or LF after the chunk data
    kChunkDataLf,    // LF after that CR
    kTrailerLine,
    kUntilClose,
    kDone,
    kError,
  };

  static bool IsLineStep(Step s);
  void OnLine(std::string_view line);
  void OnStatusLine(std::string_view line);
  void OnHeaderLine(std::string_view line);
  void OnChunkSizeLine(std::string_view line);
  void OnTrailerLine(std::string_view line);
  void FlushPendingHeader();
  void EndOfHead();
  void Fail(ReaderError e);

  bool request_was_head_;
  Step step_ = Step::kStatusLine;
  std::error_code error_;
  ResponseHead head_;
  std::string body_;
  // Bytes of a line whose LF has not arrived yet.
  std::string line_;
  // The last header read is held here until the next line shows whether it
  // continues on a folded line.
  std::string pending_name_;
  std::string pending_value_;
  bool has_pending_ = false;
  // The status line announced a 1xx response that is skipped whole.
  bool interim_ = false;
  // A trailer line was seen, so a folded trailer line has something to
  // continue.
  bool trailer_seen_ = false;
  uint64_t remaining_ = 0;
  bool keep_alive_ = false;
};

}  // namespace proxy_pass

template <>
struct std::is_error_code_enum<proxy_pass::ReaderError> : std::true_type {};
