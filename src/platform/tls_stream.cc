#include "platform/tls_stream.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (ssl_ != nullptr) {
    // The socket BIO does not own the descriptor; the socket closes it.
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
    // A write retried after a partial one resumes where it stopped.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read what the socket has, not a record header and then its body: one
    // system call per read instead of two.
    SSL_set_read_ahead(ssl_, 1);
    BIO* bio = SSL_get_rbio(ssl_);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(bio, &TlsStream::OnSocketIo);
  }
}

long TlsStream::OnSocketIo(BIO* bio, int operation, const char*, size_t length, int, long,
                           int result, size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    // A stream socket gives less than asked only when it has no more.
    auto* self = reinterpret_cast<TlsStream*>(BIO_get_callback_arg(bio));
    self->read_short_ = result <= 0 || processed == nullptr || *processed < length;
  }
  return result;
}

bool TlsStream::InputDrained() const { return read_short_ && SSL_has_pending(ssl_) == 0; }

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStream::Want TlsStream::Classify(int result, error_code& ec) {
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // close_notify
      break;
    case SSL_ERROR_SYSCALL:
      // No OpenSSL error: the socket failed, or the peer closed it without
      // ending TLS.
      if (ERR_peek_error() == 0 && saved_errno != 0) {
        ec = error_code(saved_errno, asio::error::get_system_category());
      } else {
        ec = asio::ssl::error::stream_truncated;
      }
      break;
    default: {
      unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
      } else if (code != 0) {
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else {
        ec = asio::error::connection_aborted;
      }
      break;
    }
  }
  ERR_clear_error();
  return Want::kNothing;
}

template <typename Call>
TlsStream::Want TlsStream::Attempt(error_code& ec, Call call) {
  ec = {};
  if (ssl_ == nullptr || !socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return Want::kNothing;
  }
  errno = 0;
  int result = call();
  if (result == 1) return Want::kNothing;
  return Classify(result, ec);
}

TlsStream::Want TlsStream::TryHandshake(error_code& ec) {
  ERR_clear_error();
  return Attempt(ec, [this] { return SSL_do_handshake(ssl_); });
}

TlsStream::Want TlsStream::TryRead(void* data, size_t size, size_t& n, error_code& ec) {
  n = 0;
  Want want = Attempt(ec, [&] { return SSL_read_ex(ssl_, data, size, &n); });
  if (want != Want::kNothing || ec) n = 0;
  return want;
}

TlsStream::Want TlsStream::TryWrite(const void* data, size_t size, size_t& n, error_code& ec) {
  n = 0;
  Want want = Attempt(ec, [&] { return SSL_write_ex(ssl_, data, size, &n); });
  if (want != Want::kNothing || ec) n = 0;
  return want;
}

asio::awaitable<error_code> TlsStream::Wait(Want want) {
  auto [ec] = co_await socket_.async_wait(
      want == Want::kRead ? lowest_layer_type::wait_read : lowest_layer_type::wait_write,
      asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> TlsStream::Handshake() {
  for (;;) {
    error_code ec;
    Want want = TryHandshake(ec);
    if (want == Want::kNothing) co_return ec;
    if (error_code wait_ec = co_await Wait(want)) co_return wait_ec;
  }
}

asio::awaitable<std::pair<error_code, size_t>> TlsStream::ReadSome(asio::mutable_buffer buffer) {
  for (;;) {
    size_t n = 0;
    error_code ec;
    Want want = TryRead(buffer.data(), buffer.size(), n, ec);
    if (want == Want::kNothing) co_return std::pair{ec, n};
    if (error_code wait_ec = co_await Wait(want)) co_return std::pair{wait_ec, size_t{0}};
  }
}

asio::awaitable<error_code> TlsStream::WriteAll(asio::const_buffer buffer) {
  const char* data = static_cast<const char*>(buffer.data());
  size_t left = buffer.size();
  while (left > 0) {
    size_t n = 0;
    error_code ec;
    Want want = TryWrite(data, left, n, ec);
    if (want == Want::kNothing) {
      if (ec) co_return ec;
      data += n;
      left -= n;
      continue;
    }
    if (error_code wait_ec = co_await Wait(want)) co_return wait_ec;
  }
  co_return error_code();
}

}  // namespace platform
