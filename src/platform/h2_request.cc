/*
 * Checks an HTTP/2 header block in two stages that share one verdict. OnField judges each field
 * alone and against those before it, and keeps pseudo-header values, cookie pieces and other
 * fields apart. Finish judges what only the whole block shows, such as a missing path, then moves
 * the collected values into the Request. Because of those moves a builder serves one block, with
 * Finish called once after the last field.
 */
#include "platform/h2_request.h"

#include "platform/header_map.h"
#include "platform/router.h"

namespace platform {

namespace {

bool IsLowerToken(std::string_view name) {
  if (!IsToken(name)) return false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

int64_t ParseContentLength(std::string_view value) {
  // Eighteen nines stay below the int64_t maximum, so the multiplication below cannot overflow.
  // Leading zeros count towards the limit.
  if (value.empty() || value.size() > 18) return -1;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void H2RequestBuilder::Fail(RequestVerdict verdict) {
  // A malformed block outranks the answers: the stream is reset whatever
  // else was wrong with it.
  if (verdict_ == RequestVerdict::kMalformed) return;
  // Between the two answers the first one stays: kTooLarge followed by kBadRequest is still
  // answered 431.
  if (verdict == RequestVerdict::kMalformed || verdict_ == RequestVerdict::kOk) verdict_ = verdict;
}

void H2RequestBuilder::OnField(std::string_view name, std::string_view value) {
  list_size_ += name.size() + value.size() + 32;
  if (list_size_ > kMaxHeaderListSize) {
    // No return here: the field is still checked, as it may prove malformed and turn the 431 into
    // a reset.
    Fail(RequestVerdict::kTooLarge);
  }
  if (name.empty() || !IsValidFieldValue(value)) {
    Fail(RequestVerdict::kMalformed);
    return;
  }
  if (name.front() == ':') {
    if (seen_regular_) {
      Fail(RequestVerdict::kMalformed);
      return;
    }
    auto take = [&](bool& seen, std::string& field) {
      // The flag, not an empty string, marks a field as seen, so a repeat is caught even when the
      // first value was empty.
      if (seen) {
        Fail(RequestVerdict::kMalformed);
        return;
      }
      seen = true;
      field = value;
    };
    if (name == ":method") {
      take(has_method_, method_);
    } else if (name == ":scheme") {
      take(has_scheme_, scheme_);
    } else if (name == ":authority") {
      take(has_authority_, authority_);
    } else if (name == ":path") {
      take(has_path_, path_);
    } else {
      Fail(RequestVerdict::kMalformed);
    }
    return;
  }
  seen_regular_ = true;
  if (!IsLowerToken(name)) {
    Fail(RequestVerdict::kMalformed);
    return;
  }
  if (IsConnectionSpecific(name) || (name == "te" && value != "trailers")) {
    Fail(RequestVerdict::kBadRequest);
    return;
  }
  if (verdict_ != RequestVerdict::kOk) return;  // keep nothing more of a refused request

  if (name == "cookie") {
    // Cookie may be split across fields (RFC 9113 section 8.2.3); the
    // handler sees one value.
    if (has_cookie_) cookie_.append("; ");
    cookie_.append(value);
    has_cookie_ = true;
    return;
  }
  if (name == "content-length") {
    // Compared as text: "5" then "05" is malformed although both parse to 5, while an exact repeat
    // passes.
    if (has_content_length_ && value != content_length_) {
      Fail(RequestVerdict::kMalformed);
      return;
    }
    has_content_length_ = true;
    content_length_ = value;
  }
  header_.Add(name, std::string(value));
}

RequestVerdict H2RequestBuilder::Finish(bool end_stream, std::string_view remote_addr,
                                        Request& request) {
  if (verdict_ == RequestVerdict::kMalformed) return verdict_;
  if (!has_method_ || !IsToken(method_)) return RequestVerdict::kMalformed;
  if (method_ == "CONNECT") {
    if (!has_authority_ || authority_.empty() || has_scheme_ || has_path_) {
      return RequestVerdict::kMalformed;
    }
  } else {
    if (!has_scheme_ || scheme_.empty() || !has_path_ || path_.empty()) {
      return RequestVerdict::kMalformed;
    }
    if (path_ == "*" && method_ != "OPTIONS") return RequestVerdict::kMalformed;
  }
  int64_t content_length = -1;
  if (has_content_length_) {
    content_length = ParseContentLength(content_length_);
    if (content_length < 0) return RequestVerdict::kMalformed;
    // No body can follow, so a declared length of 5 contradicts the stream, while 0 agrees with
    // it.
    if (end_stream && content_length != 0) return RequestVerdict::kMalformed;
  }
  ParsedTarget target;
  if (method_ != "CONNECT") {
    std::optional<ParsedTarget> parsed = ParseTarget(path_);
    if (!parsed) return RequestVerdict::kMalformed;
    target = std::move(*parsed);
  }
  // Set even for a request answered with an error, whose answer to HEAD
  // must have no body either.
  request.Method = std::move(method_);
  // Comes after the checks above so that a malformed request is reset even if it had already
  // earned a 400 or 431.
  if (verdict_ != RequestVerdict::kOk) return verdict_;

  request.Proto = "HTTP/2.0";
  request.RawPath = std::move(target.RawPath);
  request.RawQuery = std::move(target.RawQuery);
  request.Path = std::move(target.Path);
  request.RemoteAddr = remote_addr;
  if (has_cookie_) header_.Set("Cookie", std::move(cookie_));
  if (EqualsIgnoreCase(header_.Get("Expect"), "100-continue")) {
    header_.Del("Expect");
    expects_continue_ = true;
  }
  header_.Del("Trailer");
  // A non-empty :authority wins over a Host field. The Host value is copied into its own string
  // before header_ is moved away below.
  request.Host = !authority_.empty() ? std::move(authority_) : std::string(header_.Get("Host"));
  // Stays -1 when a body may follow but no length was declared.
  request.ContentLength = end_stream ? 0 : content_length;
  request.Header = std::move(header_);
  return RequestVerdict::kOk;
}

// Needs no builder state. Unlike in OnField, a connection-specific field or bad "te" here counts
// as malformed, not as a 400.
bool H2RequestBuilder::IsValidTrailerField(std::string_view name, std::string_view value) {
  return !name.empty() && name.front() != ':' && IsLowerToken(name) && IsValidFieldValue(value) &&
         !IsConnectionSpecific(name) && !(name == "te" && value != "trailers");
}

}  // namespace platform
