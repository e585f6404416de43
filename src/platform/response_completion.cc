#include "platform/response_completion.h"

#include <charconv>
#include <cstring>
#include <span>

#include "platform/http_date.h"
#include "platform/sniff.h"

namespace platform {

static_assert(kSniffLength < kBodyBytesAHeadNeeds);

namespace {

bool ParseLength(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace

CompletedHead CompleteResponse(Response& response, bool head_request, WireProtocol protocol) {
  const bool http2 = protocol == WireProtocol::kHttp2;
  CompletedHead head;
  head.status = response.Status();
  HeaderMap& header = response.SentHeader();
  const std::string& body = response.Body();
  const bool body_allowed = BodyAllowedForStatus(head.status);
  head.send_body = body_allowed && !head_request && !body.empty();

  // One look at the fields this layer acts on. Keys are stored canonical,
  // so they compare as written. A length the handler declared is kept when
  // it is a number; otherwise the layer decides.
  bool has_date = false;
  bool has_type = false;  // a Content-Type, or a Content-Encoding that makes sniffing moot
  std::string_view length;
  size_t names_size = 0;
  for (const auto& [stored_key, values] : header) {
    const std::string_view key = stored_key;
    names_size += key.size();
    if (key == "Connection") {
      if (!values.empty() && values.front() == "close") head.close_connection = true;
    } else if (key == "Content-Length") {
      uint64_t value = 0;
      if (!values.empty() && ParseLength(values.front(), value)) length = values.front();
    } else if (key == "Content-Type" || key == "Content-Encoding") {
      has_type = true;
    } else if (key == "Date") {
      has_date = true;
    }
  }

  // Room for the texts the header map does not hold in the form sent.
  constexpr size_t kLengthRoom = 20;  // digits of a 64-bit length
  std::string_view date = has_date ? std::string_view() : CurrentHttpDate();
  head.storage = std::make_unique<char[]>(kLengthRoom + date.size() + (http2 ? names_size : 0));
  char* free = head.storage.get();
  auto keep = [&free](std::string_view text) {
    std::memcpy(free, text.data(), text.size());
    std::string_view kept(free, text.size());
    free += text.size();
    return kept;
  };

  if (length.empty() && body_allowed && (!body.empty() || !head_request)) {
    if (protocol == WireProtocol::kHttp1 || body.size() <= kStreamBufferSize) {
      char digits[kLengthRoom];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
      length = keep(std::string_view(digits, static_cast<size_t>(end - digits)));
    }
  }

  head.fields.reserve(header.size() + 3);
  for (const auto& [stored_key, values] : header) {
    const std::string_view key = stored_key;
    if (key == "Content-Length") continue;
    // Clients reject HTTP/2 answers that carry hop-by-hop fields; "TE" is
    // allowed in requests alone.
    if (http2 && (IsConnectionSpecific(key) || key == "Te")) continue;
    if (!http2 && key == "Connection") continue;
    if (!IsToken(key)) continue;
    std::string_view name = key;
    if (http2) {
      name = keep(key);
      for (char& c : std::span(const_cast<char*>(name.data()), name.size())) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    for (const std::string& value : values) {
      if (!IsValidFieldValue(value)) continue;
      head.fields.emplace_back(name, value);
    }
  }
  if (!has_type && body_allowed && !body.empty()) {
    head.fields.emplace_back(http2 ? "content-type" : "Content-Type", DetectContentType(body));
  }
  if (!length.empty()) head.fields.emplace_back(http2 ? "content-length" : "Content-Length", length);
  if (!date.empty()) head.fields.emplace_back(http2 ? "date" : "Date", keep(date));
  return head;
}

}  // namespace platform
