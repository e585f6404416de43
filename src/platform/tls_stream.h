// A server-side TLS connection over a non-blocking TCP socket, with no
// buffers of its own while idle: an idle connection holds its socket and
// OpenSSL's session state, nothing more (OpenSSL releases its record buffers
// while nothing is pending, SSL_MODE_RELEASE_BUFFERS).
//
// OpenSSL reads the socket itself, through a BIO of ours, with one
// exception: waiting for input is a read of the socket's first bytes (at most
// kPrefetchSize), handed to OpenSSL before anything else. Asio then keeps the
// socket's epoll registration as it is, where a readiness wait would modify
// it each time; and a short request arrives with that read alone. Once a read
// comes up short the socket counts as empty, and OpenSSL is told to wait
// without another read: new input makes epoll report the socket again.
//
// Output is gathered: the records one OpenSSL call makes go to the kernel in
// one send() after the call, not in one write() per record. What the socket
// cannot take then stays with the connection until it can, and OpenSSL is
// held back (it sees a full socket) until it is out.
//
// Operations first try the TLS call and only wait for the socket when
// OpenSSL asks for it. One reader and one writer may be active at a time,
// on the connection's executor (one thread).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

namespace platform {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // What a non-blocking attempt needs before it can go on.
  enum class Want { kNothing, kRead, kWrite };

  // Takes the accepted socket; `context` is referenced by the session.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // Non-blocking attempts. kNothing: done, with `ec` and (for reads and
  // writes) `n` set; otherwise wait for the socket as asked and try again
  // with the same arguments. A closed socket fails with bad_descriptor,
  // never reaching OpenSSL (whose descriptor number may have been reused).
  // A handshake's last flight (after a full TLS 1.3 handshake: the session
  // ticket) is held back once the handshake is done, to lead the output of
  // the next call, read or write, in one send (an HTTP/2 server's SETTINGS
  // follow at once). Flush sends it alone.
  Want TryHandshake(boost::system::error_code& ec);
  Want TryRead(void* data, size_t size, size_t& n, boost::system::error_code& ec);
  Want TryWrite(const void* data, size_t size, size_t& n, boost::system::error_code& ec);

  // The socket had nothing more when it was last read, and neither OpenSSL
  // nor the stream holds input not handed out: another TryRead would only
  // be told to wait; wait for input instead.
  bool InputDrained() const;
  // For a reader that let other work run (a yield to the event loop): rather
  // than wait, the next TryRead reads the socket, which may well have more
  // by then. InputDrained stays false until a read finds it empty again.
  void ForgetDrained() { read_short_ = false; }

  // Completes (void(error_code)) once the socket has input or has failed;
  // what it has is read for the next TryRead. Only after a Try... call asked
  // for input: the stream holds none then. The error is the wait's own (the
  // socket was closed here): a failed or ended connection completes without
  // error, and the next attempt reports it as OpenSSL sees it.
  template <typename Token>
  auto async_wait_input(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(InputWaitOp{this},
                                                                               token, socket_);
  }

  // Input a wait has read that OpenSSL has not taken yet: the client's first
  // bytes, after the first wait.
  std::string_view UnreadInput() const {
    return std::string_view(prefetch_.data() + prefetch_taken_, prefetched_ - prefetch_taken_);
  }

  // Ciphertext is waiting for room in the socket.
  bool HasPendingOutput() const { return !pending_out_.empty(); }
  // Sends all pending ciphertext, waiting for the socket as needed. Output
  // is only complete, and the socket only safe to close, after this.
  boost::asio::awaitable<boost::system::error_code> Flush();

  // Coroutine forms.
  // Returns with the last flight held, as TryHandshake.
  boost::asio::awaitable<boost::system::error_code> Handshake();
  // Reads at least one byte (what one TLS record holds, at most).
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Returns once all of `buffer` is out (flushed).
  boost::asio::awaitable<boost::system::error_code> WriteAll(boost::asio::const_buffer buffer);
  // Waits until the socket is ready as a Try... call asked (for input, as
  // async_wait_input).
  boost::asio::awaitable<boost::system::error_code> Wait(Want want);

  // Ends the connection once this side has said everything (after Flush).
  // Closing with the peer's input unread would make the kernel reset the
  // connection and drop output the peer has not received yet; instead the
  // sending side is shut (the peer reads to the end, then sees the close),
  // and what the peer still sends is read and dropped until it closes too,
  // for at most kLingerTime, or kLingerGap without a byte. Then the socket
  // is closed.
  static constexpr std::chrono::seconds kLingerTime{30};
  static constexpr std::chrono::seconds kLingerGap{5};
  boost::asio::awaitable<void> LingeringClose();

  // AsyncReadStream and AsyncWriteStream, for Beast. These always complete
  // through the executor, never inside the initiating call.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        IoOp<boost::asio::mutable_buffer, true>{this, FirstBuffer<boost::asio::mutable_buffer>(buffers)},
        token, socket_);
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        IoOp<boost::asio::const_buffer, false>{this, FirstBuffer<boost::asio::const_buffer>(buffers)},
        token, socket_);
  }

 private:
  Want Classify(int result, boost::system::error_code& ec);
  // Runs one OpenSSL call (1: success) on an open socket and classifies
  // its failure. With `hold_on_success`, the output of a successful call is
  // held in `pending_out_` instead of sent.
  template <typename Call>
  Want Attempt(boost::system::error_code& ec, Call call, bool hold_on_success = false);

  template <typename Buffer, typename Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // One read or write for the callback-style operations: a first hop
  // through the executor, then attempts and waits until done. A write
  // completes once its ciphertext is out.
  template <typename Buffer, bool kRead>
  struct IoOp {
    TlsStream* stream;
    Buffer buffer;
    bool started = false;
    size_t written = 0;
    bool flushing = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (!started) {
        started = true;
        boost::asio::post(stream->get_executor(), std::move(self));
        return;
      }
      if (wait_ec) {
        self.complete(wait_ec, 0);
        return;
      }
      if (flushing) {
        boost::system::error_code ec = stream->SendPending();
        if (ec || !stream->HasPendingOutput()) {
          self.complete(ec, ec ? 0 : written);
          return;
        }
        stream->socket_.async_wait(lowest_layer_type::wait_write, std::move(self));
        return;
      }
      if (buffer.size() == 0) {
        self.complete(boost::system::error_code(), 0);
        return;
      }
      size_t n = 0;
      boost::system::error_code ec;
      Want want;
      if constexpr (kRead) {
        want = stream->TryRead(buffer.data(), buffer.size(), n, ec);
      } else {
        want = stream->TryWrite(buffer.data(), buffer.size(), n, ec);
      }
      if (want == Want::kNothing) {
        if (!kRead && !ec && stream->HasPendingOutput()) {
          flushing = true;
          written = n;
          stream->socket_.async_wait(lowest_layer_type::wait_write, std::move(self));
          return;
        }
        self.complete(ec, n);
        return;
      }
      if (want == Want::kRead) {
        stream->async_wait_input(std::move(self));
      } else {
        stream->socket_.async_wait(lowest_layer_type::wait_write, std::move(self));
      }
    }
  };

  struct InputWaitOp {
    TlsStream* stream;
    bool started = false;
    bool received = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        if (stream->prefetch_taken_ < stream->prefetched_) {
          // Input is here already (a misuse): complete through the executor.
          boost::asio::post(stream->get_executor(), std::move(self));
        } else {
          received = true;
          stream->socket_.async_receive(boost::asio::buffer(stream->prefetch_), std::move(self));
        }
        return;
      }
      self.complete(received ? stream->NoteInput(ec, n) : boost::system::error_code());
    }
  };
  // Takes the outcome of the receive that waited for input.
  boost::system::error_code NoteInput(boost::system::error_code ec, size_t n);

  // OpenSSL's BIO, for both directions.
  static const BIO_METHOD* SocketMethod();
  static long Control(BIO* bio, int command, long number, void* pointer);
  // Input: the prefetched bytes first, then the socket, unless it was found
  // empty.
  static int ReadInput(BIO* bio, char* data, size_t size, size_t* read);
  // Reads the socket without waiting, into `data` and what does not fit
  // there into the prefetch area (which must be empty); the bytes put in
  // `data`, or 0 with the reason noted (empty, ended or failed).
  size_t ReadSocket(char* data, size_t size);

  // Output: records are appended to a buffer of the worker thread, refused
  // (as by a full socket) while `pending_out_` is not empty.
  static int WriteOutput(BIO* bio, const char* data, size_t length, size_t* written);
  // Sends what the last OpenSSL call produced; keeps what the socket does
  // not take in `pending_out_`.
  void SendOutput();
  // Sends from `pending_out_` what the socket takes now.
  boost::system::error_code SendPending();
  // send() without waiting; the bytes the socket took, or an error.
  size_t SendNow(const char* data, size_t size, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::string pending_out_;
  // `pending_out_` was held back, not refused by a full socket.
  bool output_held_ = false;
  // A failed send: every later operation fails with it.
  boost::system::error_code write_error_;
  // The last read of the socket got less than it asked for: it was empty.
  bool read_short_ = false;
  // The socket's end (0), or its error (an errno), once a read met it.
  bool input_ended_ = false;
  int input_errno_ = 0;
  // Input read while waiting for it, and how much of it OpenSSL has taken.
  static constexpr size_t kPrefetchSize = 512;
  std::array<char, kPrefetchSize> prefetch_;
  size_t prefetched_ = 0;
  size_t prefetch_taken_ = 0;
};

}  // namespace platform
