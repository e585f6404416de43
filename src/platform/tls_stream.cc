#include "platform/tls_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include "platform/open_file_cache.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the OpenSSL call running on this thread has written, and for whom.
thread_local std::string outbox;
thread_local const void* outbox_owner = nullptr;

// Plaintext taken per write call: bounds the ciphertext gathered at once.
constexpr size_t kMaxWritePerCall = 256 * 1024;
// The thread's gathering buffer is let go of above this size.
constexpr size_t kOutboxKept = 512 * 1024;

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (ssl_ == nullptr) return;
  // One BIO serves both ways: each is an object (and a lock) per connection.
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // A write makes all its records in one call (output never blocks inside
  // a call), so that they leave in one send. One refused because older
  // output is still waiting is retried with the same bytes, which may have
  // moved.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read what the socket has, not a record header and then its body: one
  // system call per read instead of two.
  SSL_set_read_ahead(ssl_, 1);
}

const BIO_METHOD* TlsStream::SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls socket");
    BIO_meth_set_read_ex(m, &TlsStream::ReadInput);
    BIO_meth_set_write_ex(m, &TlsStream::WriteOutput);
    BIO_meth_set_ctrl(m, &TlsStream::Control);
    return m;
  }();
  return method;
}

int TlsStream::ReadInput(BIO* bio, char* data, size_t size, size_t* read) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *read = 0;
  if (self->prefetch_taken_ < self->prefetched_) {
    const size_t n = std::min(size, self->prefetched_ - self->prefetch_taken_);
    std::memcpy(data, self->prefetch_.data() + self->prefetch_taken_, n);
    self->prefetch_taken_ += n;
    *read = n;
    return 1;
  }
  const size_t n = self->ReadSocket(data, size);
  if (n > 0) {
    *read = n;
    return 1;
  }
  if (self->input_errno_ != 0) {
    errno = self->input_errno_;
  } else if (!self->input_ended_) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

size_t TlsStream::ReadSocket(char* data, size_t size) {
  // Once found empty, the socket is not read again until a wait for input:
  // whatever came since has made epoll report it, and the wait sees that.
  if (input_ended_ || input_errno_ != 0 || read_short_) return 0;
  // OpenSSL often asks for the rest of a record, to the byte. What follows
  // it lands in the (empty) prefetch area: a read that fills both did not
  // find the socket empty, one that does not did.
  iovec parts[2] = {{data, size}, {prefetch_.data(), prefetch_.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      // A stream socket gives less than asked only when it has no more.
      read_short_ = got < size + prefetch_.size();
      prefetch_taken_ = 0;
      prefetched_ = got > size ? got - size : 0;
      return std::min(got, size);
    }
    if (n == 0) {
      input_ended_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      read_short_ = true;
    } else {
      input_errno_ = errno;
    }
    return 0;
  }
}

long TlsStream::Control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_EOF:
      // OpenSSL asks after a failed read whether it met the end of the input.
      return static_cast<TlsStream*>(BIO_get_data(bio))->input_ended_;
    case BIO_CTRL_FLUSH:
      // Everything written is taken at once; a flush has nothing to wait
      // for (the bytes go out when the OpenSSL call returns).
      return 1;
    default:
      return 0;
  }
}

error_code TlsStream::NoteInput(error_code ec, size_t n) {
  prefetched_ = ec ? 0 : n;
  prefetch_taken_ = 0;
  if (!ec) {
    read_short_ = n < prefetch_.size();
    return {};
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ec;
  // The connection ended or failed: OpenSSL's next read meets it.
  if (ec == asio::error::eof) {
    input_ended_ = true;
  } else {
    input_errno_ = ec.category() == asio::error::get_system_category() ? ec.value() : EIO;
  }
  return {};
}

int TlsStream::WriteOutput(BIO* bio, const char* data, size_t length, size_t* written) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = 0;
  if (self->write_error_) return 0;
  if (!self->pending_out_.empty()) {
    // The socket is full: OpenSSL keeps the record and retries.
    BIO_set_retry_write(bio);
    return 0;
  }
  if (outbox_owner == self) {
    outbox.append(data, length);
  } else {
    // Written outside one of our calls: sent by the next one, or by Flush.
    self->pending_out_.append(data, length);
  }
  *written = length;
  return 1;
}

size_t TlsStream::SendNow(const char* data, size_t size, error_code& ec) {
  size_t sent = 0;
  while (sent < size) {
    const size_t asked = size - sent;
    ssize_t n = ::send(socket_.native_handle(), data + sent, asked, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, asio::error::get_system_category());
      }
      break;
    }
    sent += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < asked) break;  // the socket is full
  }
  return sent;
}

void TlsStream::SendOutput() {
  if (outbox.empty()) return;
  error_code ec;
  size_t sent = SendNow(outbox.data(), outbox.size(), ec);
  if (ec) {
    write_error_ = ec;
  } else if (sent < outbox.size()) {
    pending_out_.append(outbox, sent);
  }
  if (outbox.capacity() > kOutboxKept) {
    std::string().swap(outbox);
  } else {
    outbox.clear();
  }
}

error_code TlsStream::SendPending() {
  output_held_ = false;
  if (write_error_) return write_error_;
  if (pending_out_.empty()) return {};
  error_code ec;
  size_t sent = SendNow(pending_out_.data(), pending_out_.size(), ec);
  if (ec) {
    write_error_ = ec;
    std::string().swap(pending_out_);
    return ec;
  }
  if (sent == pending_out_.size()) {
    std::string().swap(pending_out_);
  } else {
    pending_out_.erase(0, sent);
  }
  return {};
}

bool TlsStream::InputDrained() const {
  return read_short_ && prefetch_taken_ == prefetched_ && SSL_has_pending(ssl_) == 0;
}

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
TlsStream::Want TlsStream::Attempt(error_code& ec, Call call, bool hold_on_success) {
  ec = {};
  if (ssl_ == nullptr || !socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return Want::kNothing;
  }
  if (output_held_) {
    // Leads this call's output, in the same send.
    output_held_ = false;
    outbox.append(pending_out_);
    std::string().swap(pending_out_);
  } else if (!pending_out_.empty()) {
    // Older output first: OpenSSL may add to it only once it is out.
    SendPending();
  }
  if (write_error_) {
    ec = write_error_;
    outbox.clear();
    return Want::kNothing;
  }
  outbox_owner = this;
  errno = 0;
  int result = call();
  const int saved_errno = errno;
  outbox_owner = nullptr;
  if (result == 1 && hold_on_success && pending_out_.empty() && !outbox.empty()) {
    pending_out_.assign(outbox);
    outbox.clear();
    output_held_ = true;
  } else {
    SendOutput();
  }
  if (write_error_) {
    ERR_clear_error();
    ec = write_error_;
    return Want::kNothing;
  }
  if (result == 1) return Want::kNothing;
  errno = saved_errno;
  return Classify(result, ec);
}

TlsStream::Want TlsStream::TryHandshake(error_code& ec) {
  ERR_clear_error();
  return Attempt(ec, [this] { return SSL_do_handshake(ssl_); }, /*hold_on_success=*/true);
}

TlsStream::Want TlsStream::TryRead(void* data, size_t size, size_t& n, error_code& ec) {
  n = 0;
  Want want = Attempt(ec, [&] { return SSL_read_ex(ssl_, data, size, &n); });
  if (want != Want::kNothing || ec) {
    n = 0;
  } else if (n > 0) {
    NoteInputRead();
  }
  return want;
}

TlsStream::Want TlsStream::TryWrite(const void* data, size_t size, size_t& n, error_code& ec) {
  n = 0;
  size = std::min(size, kMaxWritePerCall);
  Want want = Attempt(ec, [&] { return SSL_write_ex(ssl_, data, size, &n); });
  if (want != Want::kNothing || ec) n = 0;
  return want;
}

asio::awaitable<error_code> TlsStream::Wait(Want want) {
  if (want == Want::kRead) {
    auto [ec] = co_await async_wait_input(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // OpenSSL asks to write only while older output is waiting; once that is
  // out, the retried call goes through.
  if (pending_out_.empty()) co_return error_code();
  auto [ec] = co_await socket_.async_wait(lowest_layer_type::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> TlsStream::LingeringClose() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  socket_.shutdown(lowest_layer_type::shutdown_send, ec);
  if (!ec) {
    // What is read is dropped: one buffer serves every connection of the
    // thread.
    thread_local std::array<char, 4096> sink;
    asio::steady_timer timer(socket_.get_executor());
    const auto end = std::chrono::steady_clock::now() + kLingerTime;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerGap, end - now));
      auto first = co_await (socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // The peer closed, the connection failed, or the time is up.
      if (first.index() != 0 || std::get<0>(std::get<0>(first))) break;
    }
  }
  socket_.close(ec);
}

asio::awaitable<error_code> TlsStream::Flush() {
  for (;;) {
    if (error_code ec = SendPending()) co_return ec;
    if (pending_out_.empty()) co_return error_code();
    if (!socket_.is_open()) co_return error_code(asio::error::bad_descriptor);
    auto [ec] = co_await socket_.async_wait(lowest_layer_type::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> TlsStream::Handshake() {
  for (;;) {
    error_code ec;
    Want want = TryHandshake(ec);
    // The last flight stays held (see TryHandshake).
    if (want == Want::kNothing) co_return ec;
    // Our flight must be out before the client can answer it.
    if (want == Want::kRead) {
      if (error_code flush_ec = co_await Flush()) co_return flush_ec;
    }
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
  co_return co_await Flush();
}

}  // namespace platform
