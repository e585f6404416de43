// Self-test of the scripted backend, driven by plain blocking sockets so a
// fault here cannot hide behind a fault in the server's own client code.
#include "support/fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous bound for things that must happen; short bound for checking that
// something does not.
constexpr milliseconds kPatience = 5s;
constexpr milliseconds kQuiet = 100ms;

enum class End { kEof, kReset, kTimeout };

// Minimal client end of a TCP connection to the backend.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      connect_errno_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_errno() const { return connect_errno_; }

  // Sends `bytes`, in pieces of `piece` bytes with a pause between them when
  // `piece` is non-zero, so the backend sees the request across many reads.
  bool Send(std::string_view bytes, size_t piece = 0) {
    while (!bytes.empty()) {
      size_t len = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
      ssize_t n = ::send(fd_, bytes.data(), len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
      if (piece != 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Reads until `want` bytes arrived, the connection ended or `timeout`
  // passed; `end` tells which stopped it (kTimeout also when `want` was met).
  std::string Read(size_t want, milliseconds timeout, End* end = nullptr) {
    std::string out;
    End how = End::kTimeout;
    auto deadline = steady_clock::now() + timeout;
    while (out.size() < want) {
      auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        how = End::kEof;
        break;
      } else if (errno == ECONNRESET) {
        how = End::kReset;
        break;
      }
    }
    if (end != nullptr) *end = how;
    return out;
  }

  // Reads everything up to the end of the connection.
  std::string ReadToEnd(milliseconds timeout, End* end) {
    return Read(std::string::npos, timeout, end);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
};

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\nHost: a\nConnection: Keep-Alive\n\n";
}

// Answers every request with its own target as the body.
Action EchoTarget(const RecordedRequest& request) { return FakeBackend::Respond(200, request.target); }

// Sends `send` (possibly nothing) and goes on with `then`.
Action Do(Action::Then then, std::string send = "") {
  Action action;
  action.send = std::move(send);
  action.then = then;
  return action;
}

std::string Answer(std::string_view body) { return FakeBackend::Respond(200, std::string(body)).send; }

// ---- Framing: what counts as one request, recorded byte for byte ----------

struct FramingCase {
  const char* name;
  std::string bytes;
  std::string method;
  std::string target;
  std::string body;
  const char* header;  // a header the parse must find, with its value
  const char* value;
};

class FakeBackendFramingTest : public testing::TestWithParam<FramingCase> {};

// Each request goes out twice on one connection: whole, then dribbled in
// 3-byte writes. Both copies must be recorded as exactly the bytes sent, so a
// request cut short, merged with its neighbour or answered before its body
// shows up here.
TEST_P(FakeBackendFramingTest, RecordsExactBytesWholeAndDribbled) {
  const FramingCase& c = GetParam();
  FakeBackend backend(EchoTarget);
  Client client(backend.port());
  ASSERT_TRUE(client.connected());

  for (size_t piece : {size_t{0}, size_t{3}}) {
    ASSERT_TRUE(client.Send(c.bytes, piece));
    std::string want = Answer(c.target);
    EXPECT_EQ(client.Read(want.size(), kPatience), want) << "piece size " << piece;
  }

  std::vector<RecordedRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.connection, 0);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.raw, c.bytes);
    EXPECT_EQ(r.head + r.body, r.raw);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header(c.header), std::optional<std::string>(c.value));
  }
}

INSTANTIATE_TEST_SUITE_P(
    FakeBackendFraming, FakeBackendFramingTest,
    testing::Values(
        // A body holding a blank line of its own must not end the request early.
        FramingCase{"BareLfWithBody",
                    "POST /upload?x=1 HTTP/1.1\nHost: a\nX-Sup3r-Re4l-Ip: 127.0.0.1:5555\n"
                    "Content-Length: 12\nConnection: Keep-Alive\n\nhello\n\nworld",
                    "POST", "/upload?x=1", "hello\n\nworld", "x-sup3r-re4l-ip", "127.0.0.1:5555"},
        FramingCase{"CrlfWithoutBody", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/x", "",
                    "HOST", "a"},
        FramingCase{"LowerCaseLength", "PUT /p HTTP/1.1\ncontent-length: 3\n\nabc", "PUT", "/p",
                    "abc", "Content-Length", "3"},
        FramingCase{"UpperCaseLengthPadded", "POST / HTTP/1.1\nCONTENT-LENGTH: \t4  \n\nwxyz",
                    "POST", "/", "wxyz", "content-length", "4"},
        FramingCase{"ZeroLength", "POST /z HTTP/1.1\nContent-Length: 0\n\n", "POST", "/z", "",
                    "Content-Length", "0"},
        // The body starts with what looks like another blank line.
        FramingCase{"CrlfBodyOfNewline", "POST /c HTTP/1.1\r\nContent-Length: 2\r\n\r\n\r\n",
                    "POST", "/c", "\r\n", "Content-Length", "2"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// ---- Connections and request indices ---------------------------------------

TEST(FakeBackendTest, PipelinedRequestsAreAnsweredInOrderAndIndexedPerConnection) {
  FakeBackend backend(EchoTarget);
  Client first(backend.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.Send(Get("/a") + Get("/b") + Get("/c")));
  std::string want = Answer("/a") + Answer("/b") + Answer("/c");
  EXPECT_EQ(first.Read(want.size(), kPatience), want);

  Client second(backend.port());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.Send(Get("/d")));
  EXPECT_EQ(second.Read(Answer("/d").size(), kPatience), Answer("/d"));

  std::vector<RecordedRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::tuple<int, int, std::string>> expected = {
      {0, 0, "/a"}, {0, 1, "/b"}, {0, 2, "/c"}, {1, 0, "/d"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::tuple(requests[i].connection, requests[i].index, requests[i].target),
              expected[i]);
    EXPECT_EQ(requests[i].raw, Get(std::get<2>(expected[i])));
  }
  EXPECT_EQ(backend.connections_accepted(), 2);
  EXPECT_EQ(backend.open_connections(), 2);
}

TEST(FakeBackendTest, ManyConcurrentConnectionsEachKeepTheirOwnSequence) {
  constexpr int kClients = 200;
  FakeBackend backend(EchoTarget);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(backend.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Every client has its request outstanding before any answer is read, so
  // all connections are busy at once.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->Send(Get("/c" + std::to_string(i) + "/r" + std::to_string(round))));
    }
    for (int i = 0; i < kClients; ++i) {
      std::string want = Answer("/c" + std::to_string(i) + "/r" + std::to_string(round));
      ASSERT_EQ(clients[i]->Read(want.size(), kPatience), want) << i;
    }
  }
  EXPECT_EQ(backend.connections_accepted(), kClients);
  EXPECT_EQ(backend.open_connections(), kClients);

  // Both requests of a client share one connection index, in order.
  std::map<int, std::vector<std::string>> by_connection;
  for (const RecordedRequest& r : backend.requests()) {
    auto& targets = by_connection[r.connection];
    EXPECT_EQ(r.index, static_cast<int>(targets.size()));
    targets.push_back(r.target);
  }
  ASSERT_EQ(by_connection.size(), static_cast<size_t>(kClients));
  for (const auto& [connection, targets] : by_connection) {
    ASSERT_EQ(targets.size(), 2u);
    std::string client_prefix = targets[0].substr(0, targets[0].find("/r"));
    EXPECT_EQ(targets[0], client_prefix + "/r0");
    EXPECT_EQ(targets[1], client_prefix + "/r1");
  }

  clients.clear();
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
}

TEST(FakeBackendTest, ClientClosingMidRequestRecordsNothing) {
  FakeBackend backend(EchoTarget);
  {
    Client client(backend.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("POST /cut HTTP/1.1\nContent-Length: 10\n\nabc"));
    ASSERT_TRUE(backend.WaitForOpenConnections(1, kPatience));
    std::this_thread::sleep_for(20ms);  // lets the backend read the partial request
  }
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
  EXPECT_EQ(backend.connections_accepted(), 1);

  Client next(backend.port());
  ASSERT_TRUE(next.Send(Get("/after")));
  EXPECT_EQ(next.Read(Answer("/after").size(), kPatience), Answer("/after"));
  std::vector<RecordedRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/after");
  EXPECT_EQ(requests[0].connection, 1);
}

// ---- What happens after the answer -----------------------------------------

TEST(FakeBackendTest, CloseSendsTheAnswerThenEndOfStream) {
  FakeBackend backend([](const RecordedRequest&) {
    Action action = FakeBackend::Respond(200, "bye");
    action.then = Action::Then::kClose;
    return action;
  });
  Client client(backend.port());
  ASSERT_TRUE(client.Send(Get("/")));
  End end;
  EXPECT_EQ(client.ReadToEnd(kPatience, &end), Answer("bye"));
  EXPECT_EQ(end, End::kEof);
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
}

TEST(FakeBackendTest, ResetEndsTheConnectionWithRst) {
  FakeBackend backend([](const RecordedRequest&) { return Do(Action::Then::kReset); });
  Client client(backend.port());
  ASSERT_TRUE(client.Send(Get("/")));
  End end;
  EXPECT_EQ(client.ReadToEnd(kPatience, &end), "");
  EXPECT_EQ(end, End::kReset);
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
}

TEST(FakeBackendTest, HangSendsWhatItHasThenStaysSilentUntilStop) {
  FakeBackend backend([](const RecordedRequest&) {
    return Do(Action::Then::kHang, "HTTP/1.1 200 OK\r\n");
  });
  Client client(backend.port());
  ASSERT_TRUE(client.Send(Get("/first")));
  End end;
  EXPECT_EQ(client.Read(1000, kQuiet, &end), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(end, End::kTimeout);
  // A hung connection reads nothing more: this request is never recorded.
  ASSERT_TRUE(client.Send(Get("/second")));
  EXPECT_FALSE(backend.WaitForRequests(2, kQuiet));
  EXPECT_EQ(backend.open_connections(), 1);

  auto started = steady_clock::now();
  backend.Stop();
  EXPECT_LT(steady_clock::now() - started, 2s);
  client.ReadToEnd(kPatience, &end);
  EXPECT_NE(end, End::kTimeout);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(FakeBackendTest, HangEndsWhenTheClientCloses) {
  FakeBackend backend([](const RecordedRequest&) { return Do(Action::Then::kHang); });
  Client client(backend.port());
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_TRUE(backend.WaitForRequests(1, kPatience));
  client.Close();
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
}

TEST(FakeBackendTest, DelayHoldsTheAnswerBack) {
  FakeBackend backend([](const RecordedRequest&) {
    Action action = FakeBackend::Respond(200, "late");
    action.delay = 150ms;
    return action;
  });
  Client client(backend.port());
  auto started = steady_clock::now();
  ASSERT_TRUE(client.Send(Get("/")));
  EXPECT_EQ(client.Read(Answer("late").size(), kPatience), Answer("late"));
  EXPECT_GE(steady_clock::now() - started, 150ms);
}

TEST(FakeBackendTest, StopInterruptsADelayedAnswer) {
  FakeBackend backend([](const RecordedRequest&) {
    Action action = FakeBackend::Respond(200, "never");
    action.delay = 60s;
    return action;
  });
  Client client(backend.port());
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_TRUE(backend.WaitForRequests(1, kPatience));
  auto started = steady_clock::now();
  backend.Stop();
  EXPECT_LT(steady_clock::now() - started, 2s);
  End end;
  EXPECT_EQ(client.ReadToEnd(kPatience, &end), "");
  EXPECT_NE(end, End::kTimeout);
}

TEST(FakeBackendTest, PiecesArriveWholeAndSpacedOut) {
  FakeBackend backend([](const RecordedRequest&) {
    Action action = FakeBackend::Respond(200, "0123456789abcdef");
    action.piece_size = 16;
    action.piece_gap = 30ms;
    return action;
  });
  std::string want = Answer("0123456789abcdef");
  size_t gaps = (want.size() + 15) / 16 - 1;
  Client client(backend.port());
  auto started = steady_clock::now();
  ASSERT_TRUE(client.Send(Get("/")));
  EXPECT_EQ(client.Read(want.size(), kPatience), want);
  EXPECT_GE(steady_clock::now() - started, gaps * 30ms);
}

// ---- Accept hook --------------------------------------------------------------

TEST(FakeBackendTest, AcceptHookSpeaksBeforeAnyRequest) {
  FakeBackend backend(EchoTarget, [](int connection) {
    return Do(Action::Then::kKeepOpen, "greeting " + std::to_string(connection) + "\n");
  });
  Client client(backend.port());
  EXPECT_EQ(client.Read(11, kPatience), "greeting 0\n");
  ASSERT_TRUE(client.Send(Get("/x")));
  EXPECT_EQ(client.Read(Answer("/x").size(), kPatience), Answer("/x"));
}

TEST(FakeBackendTest, AcceptHookCanRefuseTheConnection) {
  FakeBackend backend(EchoTarget, [](int) { return Do(Action::Then::kClose); });
  Client client(backend.port());
  End end;
  EXPECT_EQ(client.ReadToEnd(kPatience, &end), "");
  EXPECT_EQ(end, End::kEof);
  EXPECT_TRUE(backend.WaitForOpenConnections(0, kPatience));
  EXPECT_TRUE(backend.requests().empty());
}

// ---- Dropping idle connections, stopping and restarting -------------------

TEST(FakeBackendTest, CloseIdleConnectionsSparesBusyOnes) {
  FakeBackend backend([](const RecordedRequest& request) {
    if (request.target == "/hang") return Do(Action::Then::kHang);
    return EchoTarget(request);
  });
  // The partial request goes first so that, after two full round trips on
  // other connections, its bytes are surely in the backend's hands.
  Client partial(backend.port());
  ASSERT_TRUE(partial.Send("GET /partial HTTP/1.1\nHost: a\n"));
  Client idle(backend.port());
  ASSERT_TRUE(idle.Send(Get("/idle")));
  ASSERT_EQ(idle.Read(Answer("/idle").size(), kPatience), Answer("/idle"));
  Client hung(backend.port());
  ASSERT_TRUE(hung.Send(Get("/hang")));
  ASSERT_TRUE(backend.WaitForRequests(2, kPatience));
  std::this_thread::sleep_for(20ms);

  EXPECT_EQ(backend.CloseIdleConnections(), 1);
  EXPECT_EQ(backend.open_connections(), 2);
  End end;
  EXPECT_EQ(idle.ReadToEnd(kPatience, &end), "");
  EXPECT_NE(end, End::kTimeout);

  // The busy ones carry on: the partial request completes and is answered.
  ASSERT_TRUE(partial.Send("\n"));
  EXPECT_EQ(partial.Read(Answer("/partial").size(), kPatience), Answer("/partial"));
  EXPECT_EQ(hung.Read(1, kQuiet, &end), "");
  EXPECT_EQ(end, End::kTimeout);

  std::vector<RecordedRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/partial");
  EXPECT_EQ(requests[2].raw, "GET /partial HTTP/1.1\nHost: a\n\n");
}

TEST(FakeBackendTest, StopRefusesConnectionsAndRestartListensOnTheSamePort) {
  FakeBackend backend(EchoTarget);
  const uint16_t port = backend.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(backend.address(), "127.0.0.1:" + std::to_string(port));
  Client before(port);
  ASSERT_TRUE(before.Send(Get("/before")));
  ASSERT_EQ(before.Read(Answer("/before").size(), kPatience), Answer("/before"));

  backend.Stop();
  End end;
  EXPECT_EQ(before.ReadToEnd(kPatience, &end), "");
  EXPECT_NE(end, End::kTimeout);
  EXPECT_EQ(backend.open_connections(), 0);
  Client refused(port);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.connect_errno(), ECONNREFUSED);
  backend.Stop();  // a second Stop is harmless

  ASSERT_TRUE(backend.Restart());
  EXPECT_EQ(backend.port(), port);
  Client after(port);
  ASSERT_TRUE(after.Send(Get("/after")));
  EXPECT_EQ(after.Read(Answer("/after").size(), kPatience), Answer("/after"));

  // Records and connection numbering carry on across the restart.
  std::vector<RecordedRequest> requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/after");
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[1].index, 0);
  EXPECT_EQ(backend.connections_accepted(), 2);
}

// ---- Answer format -----------------------------------------------------------

TEST(FakeBackendTest, RespondWritesWellFormedAnswers) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {200, "hi", {}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
      {404, "", {{"X-A", "b"}}, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nX-A: b\r\n\r\n"},
      {204, "", {}, "HTTP/1.1 204 No Content\r\n\r\n"},
      // A Content-Length of the caller's own wins, even a wrong one.
      {200, "abc", {{"content-length", "5"}}, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    Action action = FakeBackend::Respond(c.status, c.body, c.headers);
    EXPECT_EQ(action.send, c.want);
    EXPECT_EQ(action.then, Action::Then::kKeepOpen);
    EXPECT_EQ(action.delay, 0ms);
  }
}

}  // namespace
}  // namespace testing_support
