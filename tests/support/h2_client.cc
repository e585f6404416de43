/*
 * Talks to a server on the loopback address at three levels: plain TCP, TLS with a chosen version,
 * ciphers and ALPN, and HTTP/2 with nghttp2 on top of TLS. TlsConnection holds a non-blocking
 * socket whose TryWrite and TryRead move what they can, while callers loop with WaitReady and a
 * deadline. H2Client queues requests in an nghttp2 session, and nothing leaves until PumpOnce or
 * SendRaw moves the session's output through out_ to the socket. Received bytes go first to a
 * frame recorder of its own and then to nghttp2, whose callbacks fill responses_. Both therefore
 * write to the same response records, and frames stay visible even after nghttp2 has given up on
 * the stream of bytes.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Caps first_bytes_, the copy of the start of what the server sent, so a long download does not
// keep growing it.
constexpr size_t kFirstBytesKept = 64 * 1024;
// Session output is gathered up to this much before it is written.
constexpr size_t kOutputBatch = 256 * 1024;
// Requests with a list of header fields far above the usual 64 KiB must
// leave as they are: the server's limit is what is being tested.
constexpr size_t kMaxSendHeaderBlock = 16 * 1024 * 1024;
// PumpUntil's condition may depend on things other than this connection
// (a backend's records, a clock): it is checked at least this often.
constexpr milliseconds kPumpSlice{10};

// Rounds up, so 0.3 ms left gives 1 ms and a caller does not spin on zero-length waits just before
// its deadline. Clamped at 0 because poll takes a negative timeout as "wait forever".
milliseconds Remaining(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
  return std::max(left, milliseconds(0));
}

// OpenSSL writes to the socket with write(2): a peer that has gone must give
// EPIPE, not end the test binary.
void IgnoreSigpipe() {
  // A function-local static runs its initializer once, even when several threads open connections
  // at the same time.
  static const bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Reads a big-endian number; the caller must have checked that at + 4 is within the string. The
// step through unsigned char stops a byte such as 0xff from being sign-extended over the higher
// ones.
uint32_t Read32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

void Append32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

}  // namespace

// Returns a connected, blocking descriptor that the caller must close, or -1 with the reason in
// `error`.
int ConnectLoopback(uint16_t port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close(), which may overwrite errno.
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier ones
  // to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- TlsConnection -----------------------------------------------------------

TlsConnection::TlsConnection(uint16_t port, const TlsOptions& options) {
  // Connects and runs the whole handshake before returning. A failure leaves its reason in error_
  // and returns early, with whatever was created so far left to the destructor. The socket turns
  // non-blocking after the connect, so the handshake and later reads and writes can respect a
  // deadline.
  IgnoreSigpipe();
  fd_ = ConnectLoopback(port, error_);
  if (fd_ < 0) {
    closed_ = true;
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    error_ = "SSL_CTX_new failed";
    return;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // A peer closing without close_notify is an ordinary end of stream here.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // After a short write the caller's string is erased from the front or grown, so a retry may come
  // from another address. OpenSSL rejects that unless moving buffers are allowed.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  // TLS 1.3 suites are configured through a separate OpenSSL call, so this list affects TLS 1.2
  // and below, and the next one TLS 1.3.
  if (!options.tls12_ciphers.empty() &&
      SSL_CTX_set_cipher_list(ctx_, options.tls12_ciphers.c_str()) != 1) {
    error_ = "no usable cipher in \"" + options.tls12_ciphers + "\"";
    ERR_clear_error();
    return;
  }
  if (!options.tls13_suites.empty() &&
      SSL_CTX_set_ciphersuites(ctx_, options.tls13_suites.c_str()) != 1) {
    error_ = "no usable suite in \"" + options.tls13_suites + "\"";
    ERR_clear_error();
    return;
  }
  if (!options.alpn.empty()) {
    // The ALPN wire form is a length byte before each name: "h2" becomes 02 'h' '2'. A name must
    // therefore fit in 255 bytes.
    std::string wire;
    for (const std::string& protocol : options.alpn) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire.append(protocol);
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      error_ = "bad ALPN list";
      return;
    }
  }
  // Tickets are kept by this connection, not in the context's cache.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // Runs inside SSL_connect or SSL_read. With TLS 1.3 tickets arrive after the handshake, so the
  // connection has to be read from before session_ is filled. Each new ticket replaces the one
  // before and is counted.
  SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
    ++self->tickets_;
    if (self->session_ != nullptr) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the reference is ours
  });
  ssl_ = SSL_new(ctx_);
  // Must be set before the handshake, because the session callback finds its connection through
  // it.
  SSL_set_app_data(ssl_, this);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // OpenSSL takes its own reference, so the caller still owns the session it passed in.
  if (options.resume != nullptr) SSL_set_session(ssl_, options.resume);

  auto deadline = steady_clock::now() + options.handshake_timeout;
  // On a non-blocking socket SSL_connect stops whenever it needs the peer; it is called again once
  // the socket is ready in the direction it asked for.
  for (;;) {
    int rv = SSL_connect(ssl_);
    if (rv == 1) return;
    int err = SSL_get_error(ssl_, rv);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      unsigned long code = ERR_get_error();
      // The default text stays when OpenSSL queued no error, as when the peer simply hung up.
      char text[256] = "connection closed";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      ERR_clear_error();
      error_ = std::string("TLS handshake: ") + text;
      closed_ = true;
      return;
    }
    if (Remaining(deadline).count() == 0 ||
        !WaitReady(err == SSL_ERROR_WANT_WRITE, Remaining(deadline))) {
      error_ = "TLS handshake: timed out";
      return;
    }
  }
}

// SSL_set_fd does not hand over the descriptor, so it is closed here, after the SSL object that
// uses it is gone.
TlsConnection::~TlsConnection() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Without an agreed protocol the length stays 0 and the result is empty.
std::string TlsConnection::alpn() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

int TlsConnection::version() const { return ssl_ == nullptr ? 0 : SSL_version(ssl_); }

bool TlsConnection::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

// The caller owns the result and must free it. A second call gives null until another ticket
// arrives.
SSL_SESSION* TlsConnection::TakeSession() {
  // A copy: OpenSSL marks the connection's own session as not resumable
  // when the connection is freed without a shutdown.
  SSL_SESSION* session = std::exchange(session_, nullptr);
  if (session == nullptr) return nullptr;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  SSL_SESSION_free(session);
  return copy;
}

std::string TlsConnection::cipher() const {
  const char* name = ssl_ == nullptr ? nullptr : SSL_get_cipher_name(ssl_);
  return name == nullptr ? std::string() : std::string(name);
}

// Sends as much as the socket takes and erases it from the front of `out`. True means some bytes
// moved, not that all did. After a partial send the caller may append to `out` but must not change
// what is left in it, since OpenSSL may already have encrypted its start.
bool TlsConnection::TryWrite(std::string& out) {
  if (!ok() || closed_) return false;
  bool moved = false;
  while (!out.empty()) {
    int n = SSL_write(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), INT_MAX)));
    if (n > 0) {
      out.erase(0, static_cast<size_t>(n));
      moved = true;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    break;
  }
  return moved;
}

// Reads until OpenSSL has no more, because decrypted bytes held inside it would not make poll
// report the socket as readable. One call can both return true and set closed_, when the last
// bytes and the end of the stream come together.
bool TlsConnection::TryRead(std::string& in) {
  if (!ok() || closed_) return false;
  bool moved = false;
  char buffer[16384];
  for (;;) {
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      in.append(buffer, static_cast<size_t>(n));
      moved = true;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // End of stream, a reset or a broken record all end the connection.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    break;
  }
  return moved;
}

// Input is always watched, even for a writer. A hang-up or socket error also counts as ready: the
// next read or write then finds out what happened.
bool TlsConnection::WaitReady(bool want_write, milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  for (;;) {
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<milliseconds::rep>(timeout.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// On false, a part of the bytes may already have been sent.
bool TlsConnection::Send(std::string_view bytes, milliseconds timeout) {
  std::string out(bytes);
  auto deadline = steady_clock::now() + timeout;
  while (!out.empty()) {
    TryWrite(out);
    if (out.empty()) break;
    if (closed_ || !ok() || Remaining(deadline).count() == 0) return false;
    WaitReady(true, Remaining(deadline));
  }
  return true;
}

// Encrypts everything first and then cuts the ciphertext, so the cuts fall inside TLS records and
// not just between them. With 100 bytes of ciphertext and a piece of 40, it sends 40, 40 and 20
// with two gaps. A piece of 0 is refused, as the loop would not advance.
bool TlsConnection::SendInPieces(std::string_view bytes, size_t piece, milliseconds gap) {
  if (!ok() || closed_ || piece == 0) return false;
  // OpenSSL writes the records to a memory BIO for the call; the socket's
  // BIO goes back in place after.
  BIO* socket_bio = SSL_get_wbio(ssl_);
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr || BIO_up_ref(socket_bio) != 1) {
    BIO_free(memory);
    return false;
  }
  // SSL_set0_wbio releases the BIO it replaces. The extra reference taken above keeps the socket's
  // BIO alive until it is put back, and is given up to the SSL object then.
  SSL_set0_wbio(ssl_, memory);
  // Partial writes are on: one call may write one record only.
  bool encrypted = true;
  for (size_t written = 0, n = 0; encrypted && written < bytes.size(); written += n) {
    encrypted = SSL_write_ex(ssl_, bytes.data() + written, bytes.size() - written, &n) == 1;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  // Copied out now because the data belongs to the memory BIO, which the next line frees.
  const std::string ciphertext(data, size > 0 ? static_cast<size_t>(size) : 0);
  SSL_set0_wbio(ssl_, socket_bio);  // frees `memory`
  if (!encrypted) {
    ERR_clear_error();
    return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t sent = 0; sent < ciphertext.size();) {
    const size_t n = std::min(piece, ciphertext.size() - sent);
    ssize_t rv = ::send(fd_, ciphertext.data() + sent, n, MSG_NOSIGNAL);
    if (rv < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    if (rv <= 0) {
      closed_ = true;
      return false;
    }
    sent += static_cast<size_t>(rv);
    // No pause follows the last piece.
    if (sent < ciphertext.size()) std::this_thread::sleep_for(gap);
  }
  return true;
}

bool TlsConnection::ReadUntil(std::string& in, const std::function<bool(const std::string&)>& done,
                              milliseconds timeout) {
  // `done` sees all of `in`, including what it held before the call. It is asked after each read
  // and before closed_ is looked at, so bytes that came along with the end of the stream still
  // count.
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    TryRead(in);
    if (done(in)) return true;
    if (closed_ || !ok() || Remaining(deadline).count() == 0) return false;
    WaitReady(false, Remaining(deadline));
  }
}

// ---- Raw exchanges -------------------------------------------------------------

RawExchange RawTlsExchange(uint16_t port, const std::vector<std::string>& alpn,
                           std::string_view send, milliseconds timeout) {
  RawExchange result;
  TlsOptions options;
  options.alpn = alpn;
  options.handshake_timeout = timeout;
  TlsConnection conn(port, options);
  if (!conn.ok()) {
    result.error = conn.error();
    result.closed = conn.closed();
    return result;
  }
  result.connected = true;
  result.alpn = conn.alpn();
  // Sending and reading share this deadline, while the handshake had the full timeout to itself.
  auto deadline = steady_clock::now() + timeout;
  if (!send.empty() && !conn.Send(send, timeout)) result.error = "send failed";
  // The condition is never true, so this reads until the server closes or time runs out. It also
  // runs after a failed send, to keep an answer given before the close.
  conn.ReadUntil(result.received, [](const std::string&) { return false; }, Remaining(deadline));
  result.closed = conn.closed();
  return result;
}

RawExchange RawTcpExchange(uint16_t port, std::string_view send, milliseconds timeout) {
  IgnoreSigpipe();
  RawExchange result;
  int fd = ConnectLoopback(port, result.error);
  if (fd < 0) return result;
  result.connected = true;
  auto deadline = steady_clock::now() + timeout;
  while (!send.empty()) {
    ssize_t n = ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.error = std::string("send: ") + std::strerror(errno);
      break;
    }
    send.remove_prefix(static_cast<size_t>(n));
  }
  char buffer[4096];
  for (;;) {
    // When time runs out `closed` stays false, which tells a silent server from one that hung up.
    milliseconds left = Remaining(deadline);
    if (left.count() == 0) break;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.received.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      result.closed = true;  // EOF or reset
      break;
    }
  }
  ::close(fd);
  return result;
}

// ---- Frames ------------------------------------------------------------------

std::string MakeFrame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload) {
  // Builds the 9-byte header (24-bit length, type, flags, stream id with its reserved bit cleared)
  // and the payload. A 5-byte payload starts with 00 00 05. The length must fit in 24 bits;
  // whether type, flags and payload make sense together is not checked.
  std::string frame;
  frame.reserve(9 + payload.size());
  frame.push_back(static_cast<char>(payload.size() >> 16));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size()));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  Append32(frame, static_cast<uint32_t>(stream_id) & 0x7fffffffu);
  frame.append(payload);
  return frame;
}

// Each entry takes 6 bytes, id then value, both big-endian: {4, 65535} becomes 00 04 00 00 ff ff.
// Order and duplicates are kept.
std::string MakeSettingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    Append32(payload, value);
  }
  return MakeFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, payload);
}

// Compares exactly, so `name` must be in the case the server sent, which is lower case in valid
// HTTP/2. The first match wins.
std::optional<std::string> H2Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

size_t H2Response::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::ranges::count_if(
      headers, [name](const auto& field) { return field.first == name; }));
}

// ---- H2Client ----------------------------------------------------------------

// Trampolines from nghttp2 into the client. They only record; nothing here
// calls back into the session.
struct H2Client::Callbacks {
  // The session holds a plain pointer to the client, so the client must stay at one address while
  // the session lives.
  static H2Client& Self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    // Interim answers and trailers land in the same record as the final answer. A 103 followed by
    // a 200 leaves status 200 and the fields of both in `headers`.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Response& response = Self(user_data).responses_[frame->hd.stream_id];
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      response.status = std::atoi(std::string(v).c_str());
    } else if (!n.starts_with(':')) {
      response.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // An answer without a body ends on its HEADERS frame, one with a body usually on DATA, so the
    // flag is looked for on both.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Self(user_data).responses_[frame->hd.stream_id].complete = true;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    Self(user_data).responses_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    H2Client& self = Self(user_data);
    // Looks the stream up instead of using [], so closing a stream that has no record does not
    // create one.
    if (auto it = self.responses_.find(stream_id); it != self.responses_.end()) {
      it->second.closed = true;
    }
    return 0;
  }

  // Hands nghttp2 the next part of a body. For 40000 bytes asked for 16384 at a time, the calls
  // give 16384, 16384 and 7232, and the third marks the end. An empty body marks it on the first
  // call with 0 bytes. A body with end_stream off ends the data but leaves the stream open for
  // more.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* body = static_cast<Body*>(source->ptr);
    size_t n = std::min(length, body->data.size() - body->offset);
    std::memcpy(buf, body->data.data() + body->offset, n);
    body->offset += n;
    if (body->offset == body->data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!body->end_stream) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
};

// The TLS options are read from options_ because the argument has been moved from; options_ must
// therefore be declared before tls_. If the handshake fails, no session is created.
H2Client::H2Client(uint16_t port, H2ClientOptions options)
    : options_(std::move(options)),
      tls_(port, TlsOptions{.alpn = options_.alpn,
                            .max_version = options_.max_tls_version,
                            .tls12_ciphers = options_.tls12_ciphers,
                            .handshake_timeout = options_.handshake_timeout,
                            .tls13_suites = {}}) {
  if (!tls_.ok()) return;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Neither what we send nor what we receive is checked against HTTP's
  // rules: malformed requests must reach the server, and its answers must
  // reach the test as they are.
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
  // The session keeps its own copy of the callbacks and options, so both are freed right after.
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    session_error_ = std::string("nghttp2_session_client_new2: ") + nghttp2_strerror(rv);
    return;
  }
  // This only queues the frame; nghttp2 puts the connection preface in front of it when output is
  // first taken.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, options_.settings.data(),
                          options_.settings.size());
  if (options_.connection_window > 0) {
    // The initial window in SETTINGS covers streams only, so the connection's window (stream 0) is
    // raised separately. From the default 65535 to 1048576, a WINDOW_UPDATE of 983041 is queued.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, options_.connection_window);
  }
}

H2Client::~H2Client() {
  // Must come before the members are destroyed, since the session still points into sent_fields_
  // and bodies_.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// Returns the new stream id or a negative nghttp2 error. Without a body the HEADERS frame ends the
// stream; an empty string instead sends an empty DATA frame that ends it.
int32_t H2Client::Submit(const Fields& headers, std::optional<std::string> body) {
  return SubmitWithBody(headers, std::move(body), true);
}

// Sends the body but does not end the stream, so the server keeps waiting for the rest of the
// request.
int32_t H2Client::SubmitOpen(const Fields& headers, std::string body) {
  return SubmitWithBody(headers, std::move(body), false);
}

// Counts the bytes nghttp2 has not yet fetched; those waiting in out_ are already taken off. With
// a body of 100000 bytes and windows of 65535 that are not raised, it stops at 34465. Gives 0 for
// a stream without a body.
size_t H2Client::BodyUnsent(int32_t stream_id) const {
  auto it = bodies_.find(stream_id);
  return it == bodies_.end() ? 0 : it->second->data.size() - it->second->offset;
}

int32_t H2Client::SubmitWithBody(const Fields& headers, std::optional<std::string> body,
                                 bool end_stream) {
  if (session_ == nullptr) return NGHTTP2_ERR_INVALID_STATE;
  // nghttp2 lower-cases the names it copies; uncopied ones leave as they
  // are, so the fields are kept here until the client goes.
  auto fields = std::make_unique<Fields>(headers);
  // These entries point into the strings of *fields. Moving the unique_ptr into sent_fields_ later
  // does not move those strings, so the pointers stay valid.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields->size());
  for (const auto& [name, value] : *fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  }
  std::unique_ptr<Body> owned;
  nghttp2_data_provider provider{};
  if (body) {
    owned = std::make_unique<Body>();
    owned->data = std::move(*body);
    owned->end_stream = end_stream;
    // nghttp2 copies the provider but not what it points to, so the Body goes into bodies_ and
    // stays at this heap address.
    provider.source.ptr = owned.get();
    provider.read_callback = Callbacks::ReadBody;
  }
  int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), owned ? &provider : nullptr,
                             nullptr);
  if (stream_id > 0) {
    // Creates the empty record at once: Wait() takes a stream without one as unknown and would
    // return immediately.
    responses_[stream_id];
    if (owned) bodies_[stream_id] = std::move(owned);
  }
  sent_fields_.push_back(std::move(fields));
  return stream_id;
}

// Pseudo-header fields come first, as HTTP/2 requires. `extra` is appended unchanged, so a ":path"
// in it gives a second field and does not replace the first.
Fields RequestFields(std::string_view method, std::string_view path, const Fields& extra) {
  Fields fields = {{":method", std::string(method)},
                   {":scheme", "https"},
                   {":authority", "localhost"},
                   {":path", std::string(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

int32_t H2Client::Get(std::string_view path, const Fields& extra) {
  return Submit(RequestFields("GET", path, extra));
}

H2Response H2Client::Wait(int32_t stream_id, milliseconds timeout) {
  // A stream without a record ends the wait at once. On a timeout the caller gets what has arrived
  // so far and must check `complete`.
  PumpUntil(
      [&] {
        auto it = responses_.find(stream_id);
        if (it == responses_.end()) return true;
        const H2Response& r = it->second;
        return r.complete || r.reset || r.closed;
      },
      timeout);
  H2Response response = Response(stream_id);
  // Marks the returned copy only; the stored record stays as it was.
  if (closed()) response.closed = true;
  return response;
}

bool H2Client::PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  // The condition is checked before the clock, so one that already holds succeeds without any I/O,
  // even with a timeout of 0.
  while (!done()) {
    if (Remaining(deadline).count() == 0) return false;
    // The last round may have read the bytes that satisfy the condition just before the connection
    // ended, so it is asked once more.
    if (!PumpOnce(std::min(Remaining(deadline), kPumpSlice))) return done();
  }
  return true;
}

// One round: take session output, write, read, and wait only if nothing moved. False means that
// the connection is unusable or has ended, not that the round was idle.
bool H2Client::PumpOnce(milliseconds timeout) {
  if (!tls_.ok() || tls_.closed()) return false;
  // With send_preface off the session's output is never taken, so submitted requests stay queued
  // and only SendRaw() puts bytes on the wire.
  if (options_.send_preface && session_ != nullptr) {
    // When the server stops reading, out_ stops growing near this size and the rest stays in the
    // session. The last chunk may take it slightly above.
    while (out_.size() < kOutputBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) {
        if (n < 0) session_error_ = std::string("mem_send: ") + nghttp2_strerror(static_cast<int>(n));
        break;
      }
      // The data is valid only until the next nghttp2 call, so it is copied.
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  bool moved = tls_.TryWrite(out_);
  std::string in;
  // TryRead stands on the left so that it runs even when the write already moved something.
  moved = tls_.TryRead(in) || moved;
  // Handled before the closed check, so an answer that arrived with the end of the connection is
  // still recorded.
  if (!in.empty()) OnBytes(in);
  if (tls_.closed()) return false;
  // After any movement the next round runs at once: what was read may have
  // queued session output (acknowledgements, window updates).
  if (!moved) tls_.WaitReady(!out_.empty(), timeout);
  return true;
}

void H2Client::OnBytes(const std::string& bytes) {
  if (first_bytes_.size() < kFirstBytesKept) {
    // With 65000 bytes kept and 1000 arriving, 536 more are added and the rest is left out of this
    // copy.
    first_bytes_.append(bytes, 0, std::min(bytes.size(), kFirstBytesKept - first_bytes_.size()));
  }
  frame_buffer_.append(bytes);
  // Runs before nghttp2 sees the bytes, so frames are recorded even if it rejects them. Once
  // session_error_ is set, this recorder alone goes on.
  RecordFrames();
  if (session_ == nullptr || !session_error_.empty()) return;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  if (rv < 0) {
    session_error_ = std::string("mem_recv: ") + nghttp2_strerror(static_cast<int>(rv));
  }
}

// Cuts frame_buffer_ into whole frames. A length field of 00 40 00 means 16384 bytes of payload,
// so the frame is taken once 16393 bytes are there; until then it stays for the next call.
void H2Client::RecordFrames() {
  size_t at = 0;
  while (frame_buffer_.size() - at >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(frame_buffer_.data() + at);
    size_t length = static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
    if (frame_buffer_.size() - at < 9 + length) break;
    H2Frame frame;
    frame.type = p[3];
    frame.flags = p[4];
    frame.stream_id = static_cast<int32_t>(Read32(frame_buffer_, at + 5) & 0x7fffffffu);
    frame.payload = frame_buffer_.substr(at + 9, length);
    const std::string& payload = frame.payload;
    switch (frame.type) {
      case NGHTTP2_SETTINGS:
        // Stops before an incomplete entry at the end: a 14-byte payload gives two settings, and
        // its last 2 bytes remain visible in `payload` alone.
        for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
          uint16_t id = static_cast<uint16_t>(static_cast<unsigned char>(payload[i]) << 8 |
                                              static_cast<unsigned char>(payload[i + 1]));
          frame.settings.emplace_back(id, Read32(payload, i + 2));
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        if (payload.size() >= 4) frame.window_increment = Read32(payload, 0) & 0x7fffffffu;
        break;
      case NGHTTP2_RST_STREAM:
        if (payload.size() >= 4) {
          frame.error_code = Read32(payload, 0);
          // A reset is noted here, with its code, and not in a callback. It creates a record if
          // the stream had none.
          H2Response& response = responses_[frame.stream_id];
          response.reset = true;
          response.reset_code = frame.error_code;
        }
        break;
      case NGHTTP2_GOAWAY:
        if (payload.size() >= 8) {
          frame.last_stream_id = static_cast<int32_t>(Read32(payload, 0) & 0x7fffffffu);
          frame.error_code = Read32(payload, 4);
        }
        break;
      default:
        break;
    }
    // `payload` refers into `frame`, so it must not be used after this move.
    frames_.push_back(std::move(frame));
    at += 9 + length;
  }
  // Erasing once after the loop avoids shifting the buffer for each frame.
  frame_buffer_.erase(0, at);
}

// Queues the frame for the next PumpOnce or SendRaw. The response's `reset` flag is not set here:
// it stands for resets received from the server.
void H2Client::ResetStream(int32_t stream_id, uint32_t error_code) {
  if (session_ != nullptr) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  }
}

bool H2Client::SendRaw(std::string_view bytes, milliseconds timeout) {
  if (!tls_.ok()) return false;
  // Whatever the session queued goes first, so the bytes keep their place.
  if (options_.send_preface && session_ != nullptr) {
    // No batch limit applies here, because everything the session has ready must be ahead of the
    // raw bytes.
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  out_.append(bytes);
  auto deadline = steady_clock::now() + timeout;
  // Keeps reading while it writes; otherwise both sides could block, each waiting for the other to
  // empty its buffers. On false, the unsent bytes remain in out_ and go first in a later round.
  while (!out_.empty()) {
    bool moved = tls_.TryWrite(out_);
    std::string in;
    moved = tls_.TryRead(in) || moved;
    if (!in.empty()) OnBytes(in);
    if (out_.empty()) break;
    if (tls_.closed() || Remaining(deadline).count() == 0) return false;
    if (!moved) tls_.WaitReady(true, Remaining(deadline));
  }
  return true;
}

// Searches in order of arrival and returns a copy.
std::optional<H2Frame> H2Client::FirstFrame(uint8_t type) const {
  for (const H2Frame& frame : frames_) {
    if (frame.type == type) return frame;
  }
  return std::nullopt;
}

// Returns a copy that later pumping does not change, or an empty response for an unknown stream.
H2Response H2Client::Response(int32_t stream_id) const {
  auto it = responses_.find(stream_id);
  return it == responses_.end() ? H2Response{} : it->second;
}

}  // namespace testing_support
