#include "support/fake_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A header block that has not ended by then is not going to: the connection
// is dropped rather than buffering without bound.
constexpr size_t kMaxHead = 1 << 20;
// How long a connection closed with kClose keeps reading (and discarding)
// after its FIN, so bytes the client had in flight do not turn the close into
// a RST.
constexpr milliseconds kCloseDrain{1000};

bool IEquals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Length of the header block at the start of `buf`, blank line included. A
// line is ended by "\n" or "\r\n"; the block by the first line that is empty.
std::optional<size_t> HeadLength(std::string_view buf) {
  size_t line = 0;
  while (line < buf.size()) {
    if (buf[line] == '\n') return line + 1;
    if (buf[line] == '\r' && line + 1 < buf.size() && buf[line + 1] == '\n') return line + 2;
    size_t newline = buf.find('\n', line);
    if (newline == std::string_view::npos) return std::nullopt;
    line = newline + 1;
  }
  return std::nullopt;
}

// Fills method, target and headers from `head`.
void ParseHead(RecordedRequest& request) {
  std::string_view rest = request.head;
  bool first = true;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      request.method = line.substr(0, sp1);
      if (sp1 != std::string_view::npos) {
        std::string_view after = line.substr(sp1 + 1);
        request.target = after.substr(0, after.find(' '));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
  }
}

// Cuts the first complete request off `buffer`. `overflow` is set when the
// buffer holds more than a header block may.
std::optional<RecordedRequest> TakeRequest(std::string& buffer, bool& overflow) {
  std::optional<size_t> head_length = HeadLength(buffer);
  if (!head_length) {
    overflow = buffer.size() > kMaxHead;
    return std::nullopt;
  }
  RecordedRequest request;
  request.head = buffer.substr(0, *head_length);
  ParseHead(request);
  size_t body_length = 0;
  if (std::optional<std::string> value = request.Header("Content-Length")) {
    // A malformed value counts as no body; the test sees the raw header anyway.
    size_t parsed = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    if (ec == std::errc() && end == value->data() + value->size()) body_length = parsed;
  }
  if (buffer.size() - *head_length < body_length) return std::nullopt;
  request.body = buffer.substr(*head_length, body_length);
  request.raw = buffer.substr(0, *head_length + body_length);
  buffer.erase(0, request.raw.size());
  return request;
}

enum class Ready { kFd, kWake, kTimeout, kError };

// Waits for `events` on `fd` (which may be -1 to just sleep) or for the wake
// pipe, whichever comes first; a negative timeout waits without limit. Error
// and hang-up conditions on `fd` count as ready so the caller finds out by
// reading or writing.
Ready WaitFor(int fd, short events, int wake_fd, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      wait_ms = static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::kError;
    }
    if (fds[0].revents != 0) return Ready::kWake;
    if (fds[1].revents != 0) return Ready::kFd;
    if (timeout.count() >= 0 && steady_clock::now() >= deadline) return Ready::kTimeout;
  }
}

// Sends `action.send`, in pieces when asked. False once the client is gone or
// Stop() began.
bool SendAll(int fd, int wake_fd, const Action& action) {
  std::string_view data = action.send;
  size_t sent = 0;
  while (sent < data.size()) {
    size_t end = data.size();
    if (action.piece_size > 0) {
      end = std::min(end, sent + action.piece_size);
      if (sent > 0 && action.piece_gap.count() > 0 &&
          WaitFor(-1, 0, wake_fd, action.piece_gap) != Ready::kTimeout) {
        return false;
      }
    }
    while (sent < end) {
      ssize_t n = ::send(fd, data.data() + sent, end - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitFor(fd, POLLOUT, wake_fd, milliseconds(-1)) != Ready::kFd) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

// Reads and discards until the client closes, Stop() begins or `limit` ends.
void Drain(int fd, int wake_fd, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return;
    if (WaitFor(fd, POLLIN, wake_fd, left) != Ready::kFd) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

// Shared between the acceptor, the connection's own thread and the control
// calls. Fields marked "mu_" are only touched with FakeBackend::mu_ held.
struct FakeBackend::Connection {
  int id = 0;
  int fd = -1;          // mu_; -1 once the serving thread is about to close it
  bool idle = false;    // mu_; no partial request buffered and no answer owed
  bool open = true;     // mu_; still counted in open_
  bool dropped = false; // mu_; shut down by CloseIdleConnections()
  bool done = false;    // mu_; the serving thread has nothing left to do
  std::thread thread;   // set by the acceptor, joined by the acceptor or Stop()
};

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (IEquals(key, name)) return value;
  }
  return std::nullopt;
}

FakeBackend::FakeBackend(Script script, AcceptHook on_accept)
    : script_(std::move(script)), on_accept_(std::move(on_accept)) {
  Start(0);
}

FakeBackend::~FakeBackend() { Stop(); }

std::string FakeBackend::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeBackend::connections_accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int FakeBackend::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool FakeBackend::WaitForRequests(size_t n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeBackend::WaitForOpenConnections(int n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == n; });
}

int FakeBackend::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  int closed = 0;
  for (auto& conn : connections_) {
    if (conn->done || conn->fd < 0 || !conn->open || !conn->idle || conn->dropped) continue;
    // SHUT_RDWR both sends the FIN and wakes the serving thread's poll; the fd
    // stays valid because that thread only closes it after clearing conn->fd
    // under mu_.
    ::shutdown(conn->fd, SHUT_RDWR);
    conn->dropped = true;
    MarkClosedLocked(conn.get());
    ++closed;
  }
  return closed;
}

bool FakeBackend::Start(uint16_t port) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "fake backend: pipe2: " << std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "fake backend: socket: " << std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  // Restart() rebinds a port whose closed connections sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The old port can be briefly taken by some other socket's ephemeral bind;
  // give it a bounded number of chances.
  int rc = -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || errno != EADDRINUSE || port == 0) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  socklen_t len = sizeof addr;
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fake backend: cannot listen on 127.0.0.1:" << port << ": "
                  << std::strerror(errno);
    ::close(fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  running_ = true;
  acceptor_ = std::thread(&FakeBackend::AcceptLoop, this, listen_fd_, wake_read_);
  return true;
}

void FakeBackend::Stop() {
  std::lock_guard control(control_mu_);
  if (!running_) return;
  // The byte is never read back, so every poll on the pipe keeps returning
  // until the pipe is closed below, after the last thread has been joined.
  char byte = 1;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& conn : connections) {
    if (conn->thread.joinable()) conn->thread.join();
  }
  ::close(wake_read_);
  ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
  running_ = false;
}

bool FakeBackend::Restart() {
  Stop();
  std::lock_guard control(control_mu_);
  return Start(port_);
}

void FakeBackend::AcceptLoop(int listen_fd, int wake_fd) {
  for (;;) {
    if (WaitFor(listen_fd, POLLIN, wake_fd, milliseconds(-1)) != Ready::kFd) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: back off instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (WaitFor(-1, 0, wake_fd, milliseconds(10)) != Ready::kTimeout) return;
      }
      continue;
    }
    // Answers, and each piece of a split answer, leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ReapFinished();
    auto conn = std::make_unique<Connection>();
    Connection* raw = conn.get();
    {
      std::lock_guard lock(mu_);
      raw->id = accepted_++;
      raw->fd = fd;
      raw->idle = !on_accept_;
      ++open_;
      connections_.push_back(std::move(conn));
      cv_.notify_all();
    }
    // Only this thread and Stop() (after joining this one) touch `thread`.
    raw->thread = std::thread(&FakeBackend::Serve, this, raw, fd, wake_fd);
  }
}

void FakeBackend::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& conn : finished) conn->thread.join();
}

void FakeBackend::MarkClosedLocked(Connection* conn) {
  if (!conn->open) return;
  conn->open = false;
  --open_;
  cv_.notify_all();
}

void FakeBackend::Serve(Connection* conn, int fd, int wake_fd) {
  Outcome outcome = Outcome::kContinue;
  if (on_accept_) {
    Action action;
    {
      std::lock_guard lock(script_mu_);
      action = on_accept_(conn->id);
    }
    outcome = Perform(conn, fd, wake_fd, action);
  }
  std::string buffer;
  int index = 0;
  while (outcome == Outcome::kContinue) {
    bool overflow = false;
    if (std::optional<RecordedRequest> request = TakeRequest(buffer, overflow)) {
      request->connection = conn->id;
      request->index = index++;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
        cv_.notify_all();
      }
      Action action;
      if (script_) {
        std::lock_guard lock(script_mu_);
        action = script_(*request);
      } else {
        action = Respond(200, "");
      }
      outcome = Perform(conn, fd, wake_fd, action);
      continue;
    }
    if (overflow) break;
    {
      std::lock_guard lock(mu_);
      if (conn->dropped) break;
      conn->idle = buffer.empty();
    }
    if (WaitFor(fd, POLLIN, wake_fd, milliseconds(-1)) != Ready::kFd) break;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    {
      std::lock_guard lock(mu_);
      // Bytes reaching a connection CloseIdleConnections() already shut are
      // lost, as they would be on a backend that closed it.
      if (conn->dropped) break;
      if (n <= 0) {
        MarkClosedLocked(conn);
        break;
      }
      conn->idle = false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }

  if (outcome == Outcome::kReset) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  {
    std::lock_guard lock(mu_);
    conn->fd = -1;
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  MarkClosedLocked(conn);
  conn->done = true;
  cv_.notify_all();
}

FakeBackend::Outcome FakeBackend::Perform(Connection* conn, int fd, int wake_fd,
                                          const Action& action) {
  if (action.delay.count() > 0 &&
      WaitFor(-1, 0, wake_fd, action.delay) != Ready::kTimeout) {
    return Outcome::kClosed;
  }
  if (!SendAll(fd, wake_fd, action)) return Outcome::kClosed;
  switch (action.then) {
    case Action::Then::kKeepOpen:
      return Outcome::kContinue;
    case Action::Then::kClose:
      ::shutdown(fd, SHUT_WR);
      {
        std::lock_guard lock(mu_);
        MarkClosedLocked(conn);
      }
      Drain(fd, wake_fd, kCloseDrain);
      return Outcome::kClosed;
    case Action::Then::kReset:
      return Outcome::kReset;
    case Action::Then::kHang:
      // POLLRDHUP notices the client's FIN without reading what precedes it.
      WaitFor(fd, POLLRDHUP, wake_fd, milliseconds(-1));
      return Outcome::kClosed;
  }
  return Outcome::kClosed;
}

Action FakeBackend::Respond(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  // 1xx and 204 answers carry no Content-Length; 304 may but need not.
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool has_length = std::ranges::any_of(
      headers, [](const auto& header) { return IEquals(header.first, "Content-Length"); });
  if (!bodiless && !has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  Action action;
  action.send = std::move(out);
  return action;
}

}  // namespace testing_support
