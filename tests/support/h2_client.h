// HTTP/2-over-TLS test client, and raw TLS and TCP exchanges.
//
// Built on nghttp2's client session and OpenSSL over a non-blocking socket
// that only moves when the test asks it to (Wait, PumpUntil, Send...), so
// every test runs one deterministic thread of control and shares no code with
// the Asio-based server. The client sends what it is told, invalid header
// names and values included: the session's own message checks are off in
// both directions, so the server's validation is what gets tested, and every
// frame the server sends is recorded as it came off the wire.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- TLS connection --------------------------------------------------------

struct TlsOptions {
  // ALPN protocols offered, in order; empty offers none.
  std::vector<std::string> alpn;
  // Highest TLS version offered (TLS1_2_VERSION...); 0 for the library's.
  int max_version = 0;
  // OpenSSL cipher list for TLS 1.2 and below; empty for the default.
  std::string tls12_ciphers;
  std::chrono::milliseconds handshake_timeout{10000};
  // TLS 1.3 cipher suites offered, in order; empty for the default.
  std::string tls13_suites;
  // A session (ticket) of an earlier connection to resume; not owned.
  SSL_SESSION* resume = nullptr;
};

// Options that offer `alpn` and leave everything else at its default.
inline TlsOptions OfferingAlpn(std::vector<std::string> alpn) {
  TlsOptions options;
  options.alpn = std::move(alpn);
  return options;
}

// One TLS client connection to 127.0.0.1 over a non-blocking socket. The
// certificate is not verified: test certificates are self-signed.
class TlsConnection {
 public:
  TlsConnection(uint16_t port, const TlsOptions& options);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // False when the connect or the handshake failed; error() says why.
  bool ok() const { return ssl_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  std::string alpn() const;     // negotiated protocol, "" when none
  int version() const;          // TLS1_2_VERSION...
  std::string cipher() const;   // OpenSSL name of the negotiated suite
  bool resumed() const;         // the handshake resumed the offered session
  // Session tickets received so far (TLS 1.3 sends them after the
  // handshake: they arrive with the first reads).
  int tickets() const { return tickets_; }
  // The last ticket's session, owned by the caller (SSL_SESSION_free);
  // null before any.
  SSL_SESSION* TakeSession();
  // The peer closed (or reset) the connection, or it broke.
  bool closed() const { return closed_; }

  // Writes all of `bytes`. False when the connection broke or the timeout
  // passed first.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout);
  // Encrypts all of `bytes`, then hands the ciphertext to the socket
  // `piece` bytes at a time, `gap` apart, each in a segment of its own: the
  // server sees records arrive in fragments. False when the connection
  // broke.
  bool SendInPieces(std::string_view bytes, size_t piece, std::chrono::milliseconds gap);
  // Reads into `in` until `done(in)` holds, the peer closes or the timeout
  // passes; returns whether `done` held.
  bool ReadUntil(std::string& in, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);

  // Non-blocking steps for event loops built on top. TryWrite sends what it
  // can from the front of `out` and erases it; TryRead appends whatever has
  // arrived to `in`. Both return whether they moved any byte.
  bool TryWrite(std::string& out);
  bool TryRead(std::string& in);
  // Waits at most `timeout` for the socket to become readable (or writable,
  // when `want_write`). False on timeout.
  bool WaitReady(bool want_write, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  std::string error_;
  int tickets_ = 0;
  SSL_SESSION* session_ = nullptr;
};

// What the peer sent on a connection that saw `send` and was then read until
// the peer closed or the timeout passed.
struct RawExchange {
  bool connected = false;  // TCP connect (and the TLS handshake, for TLS) succeeded
  std::string alpn;        // TLS only
  std::string received;
  bool closed = false;     // the peer closed or reset; false when the timeout ended it
  std::string error;
};

// TLS with the given ALPN list (empty: none), then `send`, then reads until
// close or `timeout`.
RawExchange RawTlsExchange(uint16_t port, const std::vector<std::string>& alpn,
                           std::string_view send, std::chrono::milliseconds timeout);
// A blocking TCP connection to 127.0.0.1:`port` (TCP_NODELAY set), or -1
// with `error` set.
int ConnectLoopback(uint16_t port, std::string& error);
// Plain TCP: connects, sends `send` (nothing when empty), reads until close or
// `timeout`.
RawExchange RawTcpExchange(uint16_t port, std::string_view send,
                           std::chrono::milliseconds timeout);

// ---- HTTP/2 ----------------------------------------------------------------

// The 24 octets every HTTP/2 client connection starts with.
inline constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A frame with a 9-octet header in front of `payload`.
std::string MakeFrame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload);
// A SETTINGS frame (not an ACK) carrying `entries` in order.
std::string MakeSettingsFrame(const std::vector<std::pair<uint16_t, uint32_t>>& entries);

// One frame as the server sent it, before the session interpreted it.
struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream_id = 0;
  std::string payload;
  // SETTINGS: the (identifier, value) pairs in order.
  std::vector<std::pair<uint16_t, uint32_t>> settings;
  uint32_t window_increment = 0;  // WINDOW_UPDATE
  uint32_t error_code = 0;        // RST_STREAM, GOAWAY
  int32_t last_stream_id = 0;     // GOAWAY
};

// One stream's answer as far as it has come.
struct H2Response {
  int status = 0;      // 0 until a :status arrived
  Fields headers;      // every non-pseudo field in order, trailers included, as received
  std::string body;
  bool complete = false;      // END_STREAM arrived
  bool reset = false;         // the server sent RST_STREAM
  uint32_t reset_code = 0;
  bool closed = false;        // the stream ended for any reason (also a lost connection)

  // Value of the first field named `name` (exact match: HTTP/2 names are
  // lower-case), and how many fields carry that name.
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// The pseudo-headers of a request for https://localhost<path>, then `extra`.
Fields RequestFields(std::string_view method, std::string_view path, const Fields& extra = {});

struct H2ClientOptions {
  std::vector<std::string> alpn = {"h2"};
  int max_tls_version = 0;
  std::string tls12_ciphers;
  // When false the client sends nothing on its own: no preface, no
  // SETTINGS, no acknowledgements. Frames are still recorded, and SendRaw
  // still works.
  bool send_preface = true;
  // The client's SETTINGS. Push is off so that nothing arrives unasked.
  std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  // When set, the connection's receive window is raised to this size.
  int32_t connection_window = 0;
  std::chrono::milliseconds handshake_timeout{10000};
};

class H2Client {
 public:
  // Connects, runs the TLS handshake and queues the preface and SETTINGS;
  // they leave with the first Pump.
  H2Client(uint16_t port, H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return tls_.ok() && session_ != nullptr; }
  std::string error() const { return tls_.ok() ? session_error_ : tls_.error(); }
  const TlsConnection& tls() const { return tls_; }

  // Opens a stream with `headers` exactly as given (pseudo-headers included,
  // in order; nothing is added or checked) and `body`, if any, as DATA.
  // Without a body the HEADERS frame ends the stream. Returns the stream id,
  // or a negative nghttp2 error code.
  int32_t Submit(const Fields& headers, std::optional<std::string> body = std::nullopt);
  // As Submit with a body, but the stream stays open after it: the last DATA
  // frame does not end the stream.
  int32_t SubmitOpen(const Fields& headers, std::string body);
  // Bytes of the stream's body not yet handed to the session.
  size_t BodyUnsent(int32_t stream_id) const;
  // GET https://localhost<path> with `extra` after the pseudo-headers.
  int32_t Get(std::string_view path, const Fields& extra = {});

  // Pumps until the stream is complete, reset or closed, or the timeout
  // passes, then returns what it has.
  H2Response Wait(int32_t stream_id, std::chrono::milliseconds timeout);
  // Pumps until `done()` holds, the connection closes or the timeout passes;
  // returns whether `done()` held. `done()` is checked after every step and
  // at least every 10 ms, so it may watch things other than this connection.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Sends RST_STREAM for `stream_id` (with the next pump).
  void ResetStream(int32_t stream_id, uint32_t error_code);
  // Flushes what the session has queued, then writes `bytes` as they are.
  bool SendRaw(std::string_view bytes, std::chrono::milliseconds timeout);

  // The peer closed the connection (or it broke).
  bool closed() const { return tls_.closed(); }
  // Every frame received, in order.
  const std::vector<H2Frame>& frames() const { return frames_; }
  // The first frame of `type`, if any.
  std::optional<H2Frame> FirstFrame(uint8_t type) const;
  // The first 64 KiB the server sent, as received.
  const std::string& first_bytes() const { return first_bytes_; }
  // The response so far of `stream_id` (empty when unknown).
  H2Response Response(int32_t stream_id) const;

 private:
  struct Callbacks;

  // One round: queue session output, write, read and feed. Waits at most
  // `timeout` when nothing moved. False once the connection is gone.
  bool PumpOnce(std::chrono::milliseconds timeout);
  void OnBytes(const std::string& bytes);
  void RecordFrames();

  H2ClientOptions options_;
  TlsConnection tls_;
  nghttp2_session* session_ = nullptr;
  std::string session_error_;
  std::string out_;
  std::string frame_buffer_;
  std::string first_bytes_;
  std::vector<H2Frame> frames_;
  std::map<int32_t, H2Response> responses_;
  // Request bodies in flight, read by the data provider from `offset`.
  struct Body {
    std::string data;
    size_t offset = 0;
    bool end_stream = true;
  };
  int32_t SubmitWithBody(const Fields& headers, std::optional<std::string> body, bool end_stream);
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
  // Header fields of submitted requests, which the session points into.
  std::vector<std::unique_ptr<Fields>> sent_fields_;
};

}  // namespace testing_support
