// Scripted HTTP/1.1 backend for integration tests.
//
// A real TCP server on 127.0.0.1 built on plain POSIX sockets and threads, so
// it shares no code (and no bugs) with the Asio-based server under test. Every
// accepted connection is served by its own thread, which cuts the byte stream
// into requests, records each one byte for byte, and asks the test's script
// what to do about it: answer, wait, close, reset or go silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// One request exactly as it came off the wire. Invariant: raw == head + body.
struct RecordedRequest {
  int connection = 0;  // accept order of its connection, from 0, kept across Restart()
  int index = 0;       // position on its connection, from 0
  std::string raw;
  std::string head;    // request line and header lines, up to and including the blank line
  std::string body;    // exactly Content-Length bytes, empty without that header
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // Value of the first header named `name` (compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

// What the backend does once a request has arrived (or a connection has been
// accepted, for the accept hook). Steps run in order: wait `delay`, send
// `send`, then `then`.
struct Action {
  enum class Then {
    kKeepOpen,  // go on reading the next request
    kClose,     // FIN after the bytes are sent
    kReset,     // SO_LINGER 0 + close: the client sees a RST
    kHang,      // neither answer nor read again until the client closes or Stop()
  };
  std::string send;  // any bytes, well-formed HTTP or not
  std::chrono::milliseconds delay{0};
  Then then = Then::kKeepOpen;
  // When non-zero, `send` leaves in pieces of this many bytes with `piece_gap`
  // between them, so the client has to reassemble the answer.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_gap{0};
};

// Called once per request, one call at a time (calls are serialized across
// connections, so a script may keep plain, unsynchronized state). It must not
// block: waiting belongs in Action::delay, which Stop() can interrupt.
using Script = std::function<Action(const RecordedRequest&)>;
// Called once per accepted connection before anything is read, with the
// connection's index; serialized with the script.
using AcceptHook = std::function<Action(int connection)>;

class FakeBackend {
 public:
  // Starts listening on an ephemeral port right away. An empty script answers
  // every request with an empty 200.
  explicit FakeBackend(Script script, AcceptHook on_accept = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  int connections_accepted() const;
  // Connections that neither side has closed yet.
  int open_connections() const;

  // Each returns whether the condition held before the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForOpenConnections(int n, std::chrono::milliseconds timeout) const;

  // Sends a FIN on every connection that holds no partial request and owes no
  // answer, as a backend dropping idle keep-alive connections does. Bytes that
  // reach such a connection afterwards are discarded, never recorded. Returns
  // how many connections it closed.
  int CloseIdleConnections();

  // Stops listening and closes every connection, interrupting delays and hangs.
  // Returns once all threads have finished. Idempotent. Neither this nor
  // Restart() may be called from a script.
  void Stop();
  // Stop(), then listen again on the same port. Records and counters are kept.
  bool Restart();

  // A well-formed keep-alive answer with CRLF lines and Content-Length (unless
  // `headers` carries its own).
  static Action Respond(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  struct Connection;
  enum class Outcome { kContinue, kClosed, kReset };

  bool Start(uint16_t port);
  void AcceptLoop(int listen_fd, int wake_fd);
  void Serve(Connection* conn, int fd, int wake_fd);
  Outcome Perform(Connection* conn, int fd, int wake_fd, const Action& action);
  void MarkClosedLocked(Connection* conn);
  void ReapFinished();

  const Script script_;
  const AcceptHook on_accept_;
  std::mutex script_mu_;   // serializes script_ and on_accept_ calls
  std::mutex control_mu_;  // serializes Start/Stop

  // Owned by the controlling thread under control_mu_.
  bool running_ = false;
  int listen_fd_ = -1;
  int wake_read_ = -1;  // becomes readable, and stays so, when Stop() begins
  int wake_write_ = -1;
  std::thread acceptor_;
  std::atomic<uint16_t> port_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled on every change below
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<RecordedRequest> requests_;
  int accepted_ = 0;
  int open_ = 0;
};

}  // namespace testing_support
