/*
 * Collects a handler's answer in memory; the first WriteHeader or Write fixes the status and sets
 * the headers aside.
 */
#include "platform/http_types.h"

namespace platform {

HeaderMap& Response::Header() {
  if (header_lent_) {
    // Copied, not moved: later edits must leave `sent_header_` as it was.
    header_ = sent_header_;
    header_lent_ = false;
  }
  return header_;
}

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = std::move(header_);
  header_ = HeaderMap();
  header_lent_ = true;
}

void Response::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

void Response::Write(std::string&& data) {
  if (status_ == 0) WriteHeader(200);
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

}  // namespace platform
