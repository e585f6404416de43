// Forwarding through the server in-process: the request text the backend
// receives, how its answers reach the client, the per-client backend
// connection and its lifetime, and failures on the way.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Action;
using testing_support::FakeBackend;
using testing_support::Fields;
using testing_support::RequestFields;
using testing_support::H2Client;
using testing_support::H2Response;
using testing_support::RecordedRequest;
using testing_support::StdoutCapture;
using testing_support::TestServer;

constexpr auto kWait = 15s;

// Keeps `client` moving until `done()` holds. The client wakes only for its
// own socket, so a condition outside it is checked between short slices.
bool PumpUntilOutside(H2Client& client, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline || client.closed()) return false;
    client.PumpUntil([] { return false; }, 20ms);
  }
  return true;
}

bool IsTraceId(const std::optional<std::string>& value) {
  return value && RE2::FullMatch(*value, "[0-9a-f]{32}");
}

// A backend answering every request with "ok", and a server in front of it.
class Forwarding : public ::testing::Test {
 protected:
  explicit Forwarding(testing_support::Script script = {})
      : backend_(script ? std::move(script)
                        : [](const RecordedRequest&) { return FakeBackend::Respond(200, "ok"); }),
        server_(backend_.address()) {}

  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  H2Response Exchange(H2Client& client, const Fields& fields,
                      std::optional<std::string> body = std::nullopt) {
    int32_t id = client.Submit(fields, std::move(body));
    EXPECT_GT(id, 0);
    return client.Wait(id, kWait);
  }

  FakeBackend backend_;
  TestServer server_;
};

// The request text, byte for byte, lines ended by CRLF. "<client>" stands
// for the client address the backend is told, which must be the client's own
// loopback address.
TEST_F(Forwarding, RequestTextIsExact) {
  struct Case {
    const char* name;
    Fields fields;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {
      {"headers in canonical form, one line each",
       RequestFields("GET", "/path", {{"b-header", "2"}, {"a-header", "1"}}), std::nullopt,
       "GET /path HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\nA-Header: 1\r\n"
       "B-Header: 2\r\nConnection: Keep-Alive\r\n\r\n"},
      {"query kept as sent", RequestFields("GET", "/p?b=2&a=%41"), std::nullopt,
       "GET /p?b=2&a=%41 HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"blanks and control bytes in the query encoded", RequestFields("GET", "/p?a b\tc"),
       std::nullopt,
       "GET /p?a%20b%09c HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"empty query dropped", RequestFields("GET", "/p?"), std::nullopt,
       "GET /p HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"encoded path kept encoded", RequestFields("GET", "/caf%C3%A9/a%20b"), std::nullopt,
       "GET /caf%C3%A9/a%20b HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      // Bytes a path may not hold raw are escaped, the client's escapes kept.
      {"encoded slash kept beside bytes to escape", RequestFields("GET", "/files/[1]%2Fb|c"),
       std::nullopt,
       "GET /files/%5B1%5D%2Fb%7Cc HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"client's own address header replaced",
       RequestFields("GET", "/", {{"x-sup3r-re4l-ip", "6.6.6.6:1"}}), std::nullopt,
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      // Backends that read "_" as "-" would take these for the address too.
      {"client's address header spelt with underscores dropped",
       RequestFields("GET", "/", {{"x_sup3r_re4l_ip", "6.6.6.6:1"}, {"x-sup3r_re4l-ip", "6.6.6.6:2"},
                                  {"x_sup3r_re4l_ipx", "kept"}}),
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "X_sup3r_re4l_ipx: kept\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"first value of a repeated header", RequestFields("GET", "/", {{"x-m", "1"}, {"x-m", "2"}}),
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\nX-M: 1\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"cookies joined", RequestFields("GET", "/", {{"cookie", "a=1"}, {"cookie", "b=2"}}),
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\nCookie: a=1; b=2\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"one Host line even with a host header", RequestFields("GET", "/", {{"host", "other"}}),
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"declared body", RequestFields("POST", "/form", {{"content-length", "5"}}), "hello",
       "POST /form HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Content-Length: 5\r\n"
       "Connection: Keep-Alive\r\n\r\nhello"},
      {"undeclared body written with its length", RequestFields("PUT", "/x"), "hello",
       "PUT /x HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\nContent-Length: 5\r\n"
       "Connection: Keep-Alive\r\n\r\nhello"},
      // Passed on: lighttpd and WEBrick answer 411 to a POST without a length.
      {"declared empty body", RequestFields("POST", "/x", {{"content-length", "0"}}), "",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
      {"empty body declared by nobody", RequestFields("POST", "/x"), "",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\n"
       "Connection: Keep-Alive\r\n\r\n"},
      {"expect 100-continue removed",
       RequestFields("POST", "/e", {{"expect", "100-continue"}, {"content-length", "2"}}), "hi",
       "POST /e HTTP/1.1\r\nHost: localhost\r\nX-Sup3r-Re4l-Ip: <client>\r\nContent-Length: 2\r\n"
       "Connection: Keep-Alive\r\n\r\nhi"},
  };
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  size_t seen = 0;
  for (const Case& c : cases) {
    H2Response response = Exchange(client, c.fields, c.body);
    EXPECT_EQ(response.status, 200) << c.name;
    ASSERT_TRUE(backend_.WaitForRequests(seen + 1, kWait)) << c.name;
    RecordedRequest got = backend_.requests()[seen++];
    std::string client_addr = got.Header("X-Sup3r-Re4l-Ip").value_or("");
    EXPECT_TRUE(RE2::FullMatch(client_addr, R"(127\.0\.0\.1:\d+)")) << client_addr;
    std::string want = c.want;
    want.replace(want.find("<client>"), 8, client_addr);
    EXPECT_EQ(got.raw, want) << c.name;
  }
  // All of one client connection's requests share one backend connection.
  for (const RecordedRequest& r : backend_.requests()) EXPECT_EQ(r.connection, 0);
}

class Relay : public Forwarding {
 protected:
  // The backend answers with whatever raw bytes the path names.
  Relay()
      : Forwarding([this](const RecordedRequest& r) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(r.target);
          return it != answers_.end() ? it->second
                                      : FakeBackend::Respond(404, "no script for " + r.target);
        }) {}

  void Answer(const std::string& target, Action action) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(action);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Action> answers_;
};

TEST_F(Relay, HeadersStatusAndBody) {
  Answer("/headers", Action{
      "HTTP/1.1 201 Created\r\nServer: Apache\r\nContent-Length: 5\r\nX-Custom: a\r\n"
      "X-Custom: b\r\nSet-Cookie: first=1\r\nSet-Cookie: second=2\r\n"
      "Content-Type: text/plain\r\nDate: Tue, 05 Mar 2024 06:07:08 GMT\r\n\r\nhello"});
  Answer("/trace", Action{"HTTP/1.1 200 OK\r\nTrace-Id: from-backend\r\nContent-Length: 0\r\n\r\n"});
  Answer("/bare-lf", Action{"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"});
  Answer("/chunked", Action{
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nchun\r\n3;x=y\r\nked\r\n0\r\n"
      "Trailer-A: t\r\n\r\n",
      0ms, Action::Then::kKeepOpen, 5, 5ms});
  Answer("/no-content", Action{"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"});
  Answer("/interim", Action{
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"});
  Answer("/big", FakeBackend::Respond(200, std::string(100000, 'x')));

  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();

  H2Response r = client.Wait(client.Get("/headers"), kWait);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("server"), "Torvel");
  EXPECT_EQ(r.HeaderCount("server"), 1u);
  // Repeated fields arrive whole and in order; two cookies stay two fields.
  std::map<std::string, std::vector<std::string>> repeated;
  for (const auto& [name, value] : r.headers) {
    if (name == "x-custom" || name == "set-cookie") repeated[name].push_back(value);
  }
  EXPECT_EQ(repeated["x-custom"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(repeated["set-cookie"], (std::vector<std::string>{"first=1", "second=2"}));
  EXPECT_EQ(r.Header("date"), "Tue, 05 Mar 2024 06:07:08 GMT");
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.Header("content-length"), "5");
  EXPECT_TRUE(IsTraceId(r.Header("trace-id")));

  r = client.Wait(client.Get("/trace"), kWait);
  EXPECT_EQ(r.Header("trace-id"), "from-backend");

  r = client.Wait(client.Get("/bare-lf"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc");

  r = client.Wait(client.Get("/chunked"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "chunked");
  EXPECT_FALSE(r.Header("transfer-encoding"));

  r = client.Wait(client.Get("/no-content"), kWait);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("x-a"), "1");

  r = client.Wait(client.Get("/interim"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");

  r = client.Wait(client.Get("/big"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(100000, 'x'));
  EXPECT_FALSE(r.Header("content-length"));

  // Every answer above was read exactly to its end: all went over one
  // backend connection.
  for (const RecordedRequest& req : backend_.requests()) EXPECT_EQ(req.connection, 0);
}

// A HEAD answer carries a length but no body; the next answer on the
// connection must not be mistaken for it.
TEST_F(Relay, HeadAnswerHasNoBody) {
  Answer("/asset", Action{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"});
  Answer("/next", FakeBackend::Respond(200, "next body"));
  H2Client client(server_.port());
  H2Response head = Exchange(client, RequestFields("HEAD", "/asset"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  H2Response next = client.Wait(client.Get("/next"), kWait);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "next body");
  EXPECT_EQ(backend_.requests().back().connection, 0);
}

// Failures while reading an answer: what the client gets, and that the
// client connection's next request is answered correctly.
TEST_F(Relay, BrokenAnswers) {
  struct Case {
    const char* name;
    Action action;
    int status;
    bool trace_id;
  } cases[] = {
      {"body shorter than declared",
       Action{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", 0ms, Action::Then::kClose},
       500, true},
      {"closed inside a chunk",
       Action{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0ms,
              Action::Then::kClose},
       500, true},
      {"malformed status line", Action{"HTTP/1.1 2x0 OK\r\n\r\n"}, 500, false},
      {"not HTTP at all", Action{"SSH-2.0-OpenSSH\r\n\r\n"}, 500, false},
      {"closed before answering", Action{"", 0ms, Action::Then::kClose}, 500, false},
      {"reset before answering", Action{"", 0ms, Action::Then::kReset}, 500, false},
      {"switching protocols", Action{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
       502, false},
      {"read until close", Action{"HTTP/1.1 200 OK\r\n\r\nall of it", 0ms, Action::Then::kClose},
       200, true},
  };
  Answer("/after", FakeBackend::Respond(200, "fine"));
  for (const Case& c : cases) {
    Answer("/broken", c.action);
    H2Client client(server_.port());
    ASSERT_TRUE(client.ok()) << client.error();
    H2Response r = client.Wait(client.Get("/broken"), kWait);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(IsTraceId(r.Header("trace-id")), c.trace_id) << c.name;
    EXPECT_EQ(r.Header("server"), "Torvel") << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.name;
    }
    // The same client's next request gets a sound answer, over a fresh
    // backend connection when the old one can no longer be trusted.
    H2Response after = client.Wait(client.Get("/after"), kWait);
    EXPECT_EQ(after.status, 200) << c.name;
    EXPECT_EQ(after.body, "fine") << c.name;
  }
}

// A backend that answers each request as soon as its head is in, and then
// closes without reading the body, as backends refusing an upload on its
// headers do (Go's net/http and gunicorn's sync workers, for a 401 or 413).
// The body left unread turns the close into a RST, which fails the upload.
class EarlyRefusalBackend {
 public:
  explicit EarlyRefusalBackend(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_fd_, 8) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~EarlyRefusalBackend() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  EarlyRefusalBackend(const EarlyRefusalBackend&) = delete;
  EarlyRefusalBackend& operator=(const EarlyRefusalBackend&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
      }
      (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  const std::string answer_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The backend's refusal reaches the client, though the upload it cut short
// failed; the connection it closed is not used again.
TEST(EarlyRefusal, AnswerSentBeforeTheBodyWasReadReachesTheClient) {
  struct Case {
    const char* name;
    const char* method;
    int status;
    std::string answer;
    std::string body;
  } cases[] = {
      {"401 to a POST", "POST", 401,
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 11\r\nWww-Authenticate: Basic\r\n\r\n"
       "login first",
       "login first"},
      {"413 to a PUT", "PUT", 413,
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
       "too big!",
       "too big!"},
  };
  // Far more than loopback socket buffers take, so the write is still
  // going when the RST comes.
  const std::string upload(32 << 20, 'u');
  for (const Case& c : cases) {
    StdoutCapture out;
    EarlyRefusalBackend backend(c.answer);
    TestServer server(backend.address());
    ASSERT_TRUE(server.ok()) << server.error();
    H2Client client(server.port());
    ASSERT_TRUE(client.ok()) << client.error();
    for (int round = 1; round <= 2; ++round) {
      int32_t id = client.Submit(RequestFields(c.method, "/upload"), upload);
      H2Response r = client.Wait(id, kWait);
      EXPECT_EQ(r.status, c.status) << c.name << ", round " << round;
      EXPECT_EQ(r.body, c.body) << c.name << ", round " << round;
      EXPECT_TRUE(IsTraceId(r.Header("trace-id"))) << c.name;
      EXPECT_EQ(backend.connections(), round) << c.name;
    }
    // The failed write is still reported.
    EXPECT_NE(out.Text().find(": write: "), std::string::npos) << c.name;
  }
}

// The backend ends a connection on receiving a request, without a byte of
// answer: what its keep-alive timeout running out as the request leaves
// looks like.
class ClosedUnderRequest : public Forwarding {
 protected:
  ClosedUnderRequest()
      : Forwarding([this](const RecordedRequest& r) {
          if (r.index == fail_index_.load()) return Action{"", 0ms, then_.load()};
          return FakeBackend::Respond(200, r.method + " answered");
        }) {}

  std::atomic<int> fail_index_{1};  // which request of each connection meets the close
  std::atomic<Action::Then> then_{Action::Then::kClose};
};

// Only a connection that has carried an answer can have timed out under a
// request, and only an idempotent request may reach the backend twice.
TEST_F(ClosedUnderRequest, IdempotentRequestsAreSentAgainOnANewConnection) {
  using Then = Action::Then;
  struct Case {
    const char* name;
    const char* method;
    int fail_index;
    Then then;
    int status;
    int times_sent;
  } cases[] = {
      {"GET, kept connection closed", "GET", 1, Then::kClose, 200, 2},
      {"GET, kept connection reset", "GET", 1, Then::kReset, 200, 2},
      {"DELETE, kept connection closed", "DELETE", 1, Then::kClose, 200, 2},
      {"POST, kept connection closed", "POST", 1, Then::kClose, 500, 1},
      {"GET, new connection closed", "GET", 0, Then::kClose, 500, 1},
  };
  for (const Case& c : cases) {
    fail_index_ = c.fail_index;
    then_ = c.then;
    const size_t before = backend_.requests().size();
    H2Client client(server_.port());
    ASSERT_TRUE(client.ok()) << client.error();
    if (c.fail_index == 1) {
      ASSERT_EQ(client.Wait(client.Get("/first"), kWait).status, 200) << c.name;
    }
    H2Response r = Exchange(client, RequestFields(c.method, "/target"));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::string(c.method) + " answered") << c.name;
    }
    const auto requests = backend_.requests();
    int sent = 0;
    for (size_t i = before; i < requests.size(); ++i) sent += requests[i].target == "/target";
    EXPECT_EQ(sent, c.times_sent) << c.name;
  }
}

// A backend that says something unasked on a kept connection while it is
// idle (as some do when their idle timeout runs out, a 408 before they
// close) has that connection replaced: the bytes never pass for the answer
// to the next request, whatever its method.
TEST_F(Relay, BytesSentUnaskedOnAnIdleConnectionAreNeverTakenForAnAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string unasked = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 7\r\n\r\ntimeout";
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The answer at once, the 408 a second later.
    Answer("/first", Action{answer + unasked, 0ms, Action::Then::kKeepOpen, answer.size(), 1000ms});
    Answer("/second", FakeBackend::Respond(200, "second"));
    const int dialled = backend_.connections_accepted();
    H2Client client(server_.port());
    H2Response first = client.Wait(client.Get("/first"), kWait);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "first");
    // Idle until the 408 has arrived.
    client.PumpUntil([] { return false; }, 1500ms);
    H2Response second = Exchange(client, RequestFields(method, "/second"));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(backend_.connections_accepted(), dialled + 2);
  }
}

// Bytes a backend sends beyond its answer, in a write of its own after the
// head: a body with an answer that can carry none (to HEAD, a 304, a 204),
// or more than the answer framed. They are never read as the answer to the
// next request, however soon it comes after they arrived.
TEST_F(Relay, BytesSentBeyondAnAnswerAreNeverTakenForTheNextAnswer) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const struct {
    const char* method;
    std::string answer;  // the stray bytes follow it
    int status;
    const char* body;
  } cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 38\r\n\r\n", 200, ""},
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", 304, ""},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", 200, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Answer("/first", Action{c.answer + stray, 0ms, Action::Then::kKeepOpen, c.answer.size(), 20ms});
    Answer("/second", FakeBackend::Respond(200, "second"));
    const int dialled = backend_.connections_accepted();
    H2Client client(server_.port());
    H2Response first = Exchange(client, RequestFields(c.method, "/first"));
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(first.body, c.body);
    // The stray bytes have arrived; the next request follows well within a
    // second.
    client.PumpUntil([] { return false; }, 150ms);
    H2Response second = client.Wait(client.Get("/second"), kWait);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(backend_.connections_accepted(), dialled + 2);
  }
}

// The response reader takes "Connection: close" of an HTTP/1.1 answer as
// the backend's business; an HTTP/1.0 answer's reaches the client's
// connection, which then ends gracefully after the answer.
TEST_F(Relay, ConnectionCloseOfAnHttp10AnswerEndsTheClientConnection) {
  Answer("/close11", Action{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n11",
                            0ms, Action::Then::kClose});
  Answer("/close10", Action{"HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n10",
                            0ms, Action::Then::kClose});
  H2Client client(server_.port());
  H2Response r = client.Wait(client.Get("/close11"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "11");
  EXPECT_FALSE(r.Header("connection"));
  EXPECT_FALSE(client.FirstFrame(7));

  r = client.Wait(client.Get("/close10"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "10");
  EXPECT_FALSE(r.Header("connection"));
  EXPECT_TRUE(client.PumpUntil([&] { return client.FirstFrame(7).has_value(); }, kWait));
  ASSERT_TRUE(client.FirstFrame(7));
  EXPECT_EQ(client.FirstFrame(7)->error_code, 0u);  // NO_ERROR
}

// An answer that ends the client's connection arrives whole, though much of
// it is still on its way when the server has said its last: what the client
// sends meanwhile (here a PING) must not reset the connection and drop the
// rest.
TEST_F(Relay, AnAnswerEndingTheConnectionArrivesWholeWhateverTheClientSendsMeanwhile) {
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  Answer("/big", Action{"HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        0ms, Action::Then::kClose});
  testing_support::H2ClientOptions options;
  options.settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20});
  options.connection_window = 16 << 20;
  H2Client client(server_.port(), options);
  const int32_t id = client.Get("/big");
  ASSERT_TRUE(client.SendRaw("", kWait));
  // The client reads nothing while the server writes the answer and ends.
  std::this_thread::sleep_for(300ms);
  client.SendRaw(testing_support::MakeFrame(NGHTTP2_PING, 0, 0, std::string(8, 'p')), kWait);
  H2Response r = client.Wait(id, kWait);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_TRUE(r.body == body);
  EXPECT_TRUE(client.PumpUntil([&] { return client.FirstFrame(7).has_value(); }, kWait));
}

// A client that gives up on a stream while its exchange is under way: the
// half-read answer must not become the answer to the next request.
TEST_F(Relay, ClientResetDuringExchangeKeepsTheNextAnswerIntact) {
  Answer("/slow", Action{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nslow!!", 300ms});
  Answer("/after", FakeBackend::Respond(200, "fine"));
  H2Client client(server_.port());
  int32_t slow = client.Get("/slow");
  ASSERT_TRUE(PumpUntilOutside(client, [&] { return !backend_.requests().empty(); }));
  client.ResetStream(slow, 8);  // CANCEL
  client.PumpUntil([] { return false; }, 50ms);  // the reset leaves
  H2Response after = client.Wait(client.Get("/after"), kWait);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "fine");
}

// A backend that never answers must not pin anything once the client has
// given up: a reset stream frees the client's backend entry for its next
// request, and a closed client connection closes the backend connection.
TEST_F(Relay, ExchangesEndWithTheirClient) {
  Answer("/hang", Action{"", 0ms, Action::Then::kHang});
  Answer("/after", FakeBackend::Respond(200, "fine"));
  {
    H2Client client(server_.port());
    int32_t hang = client.Get("/hang");
    ASSERT_TRUE(PumpUntilOutside(client, [&] { return backend_.requests().size() == 1; }));
    client.ResetStream(hang, 8);  // CANCEL
    H2Response after = client.Wait(client.Get("/after"), kWait);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "fine");
  }
  {
    H2Client client(server_.port());
    client.Get("/hang");
    ASSERT_TRUE(PumpUntilOutside(client, [&] { return backend_.requests().size() == 3; }));
  }  // the client connection closes here
  EXPECT_TRUE(backend_.WaitForOpenConnections(1, kWait));  // only the first client's remains
}

TEST_F(Forwarding, TraceIdFollowsTheBackendConnection) {
  H2Client first(server_.port());
  H2Response a = first.Wait(first.Get("/a"), kWait);
  H2Response b = first.Wait(first.Get("/b"), kWait);
  ASSERT_TRUE(IsTraceId(a.Header("trace-id")));
  EXPECT_EQ(a.Header("trace-id"), b.Header("trace-id"));

  // Another client connection: another address, backend connection and id.
  H2Client second(server_.port());
  H2Response c = second.Wait(second.Get("/c"), kWait);
  ASSERT_TRUE(IsTraceId(c.Header("trace-id")));
  EXPECT_NE(c.Header("trace-id"), a.Header("trace-id"));

  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[0].connection, requests[2].connection);
  EXPECT_NE(requests[0].Header("X-Sup3r-Re4l-Ip"), requests[2].Header("X-Sup3r-Re4l-Ip"));
}

// A backend that drops an idle keep-alive connection: the next request is
// sent over a new one instead of failing.
TEST_F(Forwarding, BackendClosingIdleConnectionIsRedialled) {
  H2Client client(server_.port());
  H2Response a = client.Wait(client.Get("/a"), kWait);
  ASSERT_EQ(a.status, 200);
  // The backend thread may still be finishing its send when the answer is
  // already here: wait until it counts the connection as idle.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (backend_.CloseIdleConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(backend_.WaitForOpenConnections(0, kWait));
  std::this_thread::sleep_for(100ms);  // let the FIN arrive

  H2Response b = client.Wait(client.Get("/b"), kWait);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "ok");
  EXPECT_NE(a.Header("trace-id"), b.Header("trace-id"));
  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// Whether the backend has ended a connection is looked at just before an
// exchange on it: a file from the static tree is answered even when the
// client's backend connection is gone and the backend is down, and the
// next forwarded request then fails, as with any unreachable backend.
TEST_F(Forwarding, LocalAnswersDoNotWaitOnABackendThatWentAway) {
  ASSERT_EQ(testing_support::WriteFile(server_.dir() + "/root/index.html", "home\n"), "");
  H2Client client(server_.port());
  ASSERT_EQ(client.Wait(client.Get("/a"), kWait).status, 200);
  backend_.Stop();
  ASSERT_TRUE(backend_.WaitForOpenConnections(0, kWait));
  std::this_thread::sleep_for(100ms);  // let the FIN arrive

  H2Response home = client.Wait(client.Get("/"), kWait);
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "home\n");
  EXPECT_EQ(client.Wait(client.Get("/b"), kWait).status, 500);
}

// A slow backend answer holds the client's backend connection, but none of
// its answers from disk: they never wait behind it.
TEST(ForwardingBusyEntry, AnswersFromDiskDoNotWaitBehindASlowBackendAnswer) {
  FakeBackend backend([](const RecordedRequest& r) {
    if (r.target == "/slow") return Action{.then = Action::Then::kHang};
    return FakeBackend::Respond(200, "ok");
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(testing_support::WriteFile(server.dir() + "/root/index.html", "home\n"), "");
  ASSERT_EQ(testing_support::WriteFile(server.dir() + "/root/static/app.css", "css\n"), "");
  H2Client client(server.port());
  ASSERT_EQ(client.Wait(client.Get("/a"), kWait).status, 200);
  // The cache holds an answer the backend gave before.
  ASSERT_EQ(client.Wait(client.Get("/static/stored.js"), kWait).status, 200);

  const int32_t slow = client.Get("/slow");
  ASSERT_TRUE(client.PumpUntil([&] { return backend.requests().size() == 3; }, kWait));
  for (const char* path : {"/", "/static/app.css", "/static/stored.js", "/"}) {
    SCOPED_TRACE(path);
    H2Response r = client.Wait(client.Get(path), kWait);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.Header("trace-id").has_value()) << "answered from disk";
  }
  EXPECT_EQ(backend.requests().size(), 3u);
  backend.Stop();
  EXPECT_EQ(client.Wait(slow, kWait).status, 500);
}

TEST_F(Forwarding, BackendRestartIsSurvived) {
  H2Client client(server_.port());
  ASSERT_EQ(client.Wait(client.Get("/a"), kWait).status, 200);
  ASSERT_TRUE(backend_.Restart());
  std::this_thread::sleep_for(100ms);
  H2Response b = client.Wait(client.Get("/b"), kWait);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "ok");
}

// The entry of a client that stays idle expires: its backend connection is
// closed with a "close <client>" line, and the client's next request goes
// over a new one with a new Trace-Id.
TEST_F(Forwarding, IdleEntryExpiresAndIsSwept) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok());
  H2Client client(server_.port());
  H2Response a = client.Wait(client.Get("/a"), kWait);
  ASSERT_EQ(a.status, 200);
  const std::string client_addr = *backend_.requests()[0].Header("X-Sup3r-Re4l-Ip");

  EXPECT_TRUE(out.WaitFor("close " + client_addr + "\n", 25s)) << out.Text();
  EXPECT_TRUE(backend_.WaitForOpenConnections(0, kWait));
  EXPECT_EQ(server_.front()->registry().Size(), 0u);

  H2Response b = client.Wait(client.Get("/b"), kWait);
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(a.Header("trace-id"), b.Header("trace-id"));
  EXPECT_EQ(backend_.connections_accepted(), 2);
}

// A backend named by host name goes through the resolver (a numeric one
// does not need it); every address it gives is tried in turn.
TEST(ForwardingByName, BackendNamedByHostIsResolved) {
  FakeBackend backend([](const RecordedRequest&) { return FakeBackend::Respond(200, "ok"); });
  TestServer server("localhost:" + std::to_string(backend.port()));
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  H2Response r = client.Wait(client.Get("/api"), kWait);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST(ForwardingWithoutBackend, EveryRequestFailsAndDialErrorsAreLogged) {
  const uint16_t closed = testing_support::ClosedPort();
  TestServer server("127.0.0.1:" + std::to_string(closed));
  ASSERT_TRUE(server.ok()) << server.error();
  StdoutCapture out;
  H2Client client(server.port());
  for (const char* path : {"/", "/api", "/static/x.css"}) {
    H2Response r = client.Wait(client.Get(path), kWait);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.Header("server"), "Torvel") << path;
    EXPECT_FALSE(r.Header("trace-id")) << path;
  }
  const std::string line =
      "err :  dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused\n";
  ASSERT_TRUE(out.WaitFor(line, kWait)) << out.Text();
  // No entry was stored, so each request dialled and logged afresh.
  std::string text = out.Text();
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 3u);
}

// Many streams on one connection share one backend connection, one exchange
// at a time; several connections each get their own. Nobody receives another
// request's answer.
// An answer several times what the two sockets hold, to a client that reads
// nothing for a while: the server's socket fills, the rest waits, and it all
// arrives in order once the client reads, with the connection serving on.
TEST_F(Relay, AnAnswerBeyondWhatTheSocketsHoldWaitsForALateReaderAndArrivesWhole) {
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  Answer("/big", FakeBackend::Respond(200, big));
  testing_support::H2ClientOptions options;
  // Flow control lets the whole answer go: only the sockets hold it back.
  options.settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff});
  options.connection_window = 0x7fffffff;
  H2Client client(server_.port(), options);
  ASSERT_TRUE(client.ok()) << client.error();

  int32_t id = client.Get("/big");
  ASSERT_GT(id, 0);
  // Until the backend has answered and the server's socket is full.
  std::this_thread::sleep_for(1s);
  H2Response answer = client.Wait(id, 60s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body.size(), big.size());
  EXPECT_TRUE(answer.body == big);

  Answer("/after", FakeBackend::Respond(200, "after"));
  H2Response after = client.Wait(client.Get("/after"), kWait);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "after");
}

TEST_F(Relay, ConcurrentStreamsNeverMixAnswers) {
  constexpr int kClients = 4;
  constexpr int kStreams = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // No scripted answers: each is the 404 naming its own target.
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      H2Client client(server_.port());
      if (!client.ok()) {
        ++failures;
        return;
      }
      std::vector<std::pair<int32_t, std::string>> ids;
      for (int s = 0; s < kStreams; ++s) {
        std::string path = "/echo/" + std::to_string(c) + "/" + std::to_string(s);
        ids.emplace_back(client.Get(path), path);
      }
      for (auto& [id, path] : ids) {
        H2Response r = client.Wait(id, 60s);
        if (r.status != 404 || r.body != "no script for " + path) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), size_t{kClients * kStreams});
  // Per backend connection: one client address, and each client's requests
  // on exactly one backend connection.
  std::map<int, std::set<std::string>> addrs_by_conn;
  std::map<std::string, std::set<int>> conns_by_client;
  for (const RecordedRequest& r : requests) {
    std::string client = r.target.substr(0, r.target.rfind('/'));
    addrs_by_conn[r.connection].insert(*r.Header("X-Sup3r-Re4l-Ip"));
    conns_by_client[client].insert(r.connection);
  }
  EXPECT_EQ(addrs_by_conn.size(), size_t{kClients});
  for (auto& [conn, addrs] : addrs_by_conn) EXPECT_EQ(addrs.size(), 1u) << conn;
  for (auto& [client, conns] : conns_by_client) EXPECT_EQ(conns.size(), 1u) << client;
}

}  // namespace
