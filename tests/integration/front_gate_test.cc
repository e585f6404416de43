// The front layer from the outside: start-up and its failures, the TLS and
// HTTP/2 listener (first frames, time limits, protocol refusals), request
// validation, the router, the gate in serveRoot, and what the HTTP/2 layer
// adds to every answer. The server runs in-process against a scripted
// backend; the clients are the test client of support/h2_client and raw
// TLS/TCP connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/session_memory.h"
#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/server_fixture.h"
#include "support/test_cert.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bound for things that must happen; generous, since the suite may share two
// cores with another suite.
constexpr milliseconds kPatience = 20s;

constexpr uint32_t kMaxHeaderListSize = 1048896;

const RE2 kHttpDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
    R"(\d{4} \d{2}:\d{2}:\d{2} GMT)");

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A backend that answers every request 200 with its target as the body and
// a Server header of its own, which must never reach the client.
Action EchoTarget(const RecordedRequest& request) {
  return FakeBackend::Respond(200, request.target, {{"Server", "Apache"}});
}

std::vector<std::string> Targets(const FakeBackend& backend) {
  std::vector<std::string> targets;
  for (const RecordedRequest& r : backend.requests()) targets.push_back(r.target);
  return targets;
}

// A listening socket on 127.0.0.1, holding its port for the test.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// ---- Start-up failures -----------------------------------------------------------

enum class Named { kAddress, kCertFile, kKeyFile, kNothing };

struct StartupCase {
  const char* name;
  // What <dir>/ssl holds: the fresh pair, with some parts replaced.
  std::function<void(const std::string& dir, const PemPair& good)> files;
  // "held": an address another socket is listening on; "": 127.0.0.1:0.
  std::string listen;
  Named named;          // what the error text must name
  const char* reason;   // a further part of the text, "" when any will do
};

void WriteSsl(const std::string& dir, std::optional<std::string> cert,
              std::optional<std::string> key) {
  if (cert) {
    ASSERT_EQ(WriteFile(dir + "/ssl/cert.pem", *cert), "");
  }
  if (key) {
    ASSERT_EQ(WriteFile(dir + "/ssl/key.pem", *key), "");
  }
}

class StartupFailureTest : public testing::TestWithParam<StartupCase> {};

// serveTLS refuses to start: no server, and an error text for the fatal
// line that points at what is wrong.
TEST_P(StartupFailureTest, NoServerAndTheErrorSaysWhy) {
  const StartupCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string error;
  PemPair good = MakeSelfSignedPem(&error);
  ASSERT_TRUE(error.empty()) << error;
  c.files(dir.path(), good);

  PortHolder holder;
  server::Settings settings = TestSettings(dir.path(), "127.0.0.1:" + std::to_string(ClosedPort()));
  if (c.listen == "held") {
    settings.Listen = holder.address();
  } else if (!c.listen.empty()) {
    settings.Listen = c.listen;
  }
  auto [front, start_error] = server::FrontServer::serveTLS(settings);
  EXPECT_EQ(front, nullptr);
  EXPECT_FALSE(start_error.empty());
  switch (c.named) {
    case Named::kAddress:
      EXPECT_NE(start_error.find(settings.Listen), std::string::npos) << start_error;
      break;
    case Named::kCertFile:
      EXPECT_NE(start_error.find(settings.CertFile), std::string::npos) << start_error;
      break;
    case Named::kKeyFile:
      EXPECT_NE(start_error.find(settings.KeyFile), std::string::npos) << start_error;
      break;
    case Named::kNothing:
      break;
  }
  std::string lower = start_error;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find(c.reason), std::string::npos) << start_error;
  EXPECT_EQ(start_error.find('\n'), std::string::npos) << "the fatal log holds one line";
}

INSTANTIATE_TEST_SUITE_P(
    FrontGate, StartupFailureTest,
    testing::Values(
        StartupCase{"PortInUse", [](auto& d, auto& g) { WriteSsl(d, g.cert, g.key); }, "held",
                    Named::kAddress, "address already in use"},
        // The socket is bound before either file is read.
        StartupCase{"PortInUseWinsOverMissingFiles", [](auto&, auto&) {}, "held",
                    Named::kAddress, "address already in use"},
        StartupCase{"ListenWithoutPort", [](auto& d, auto& g) { WriteSsl(d, g.cert, g.key); },
                    "127.0.0.1", Named::kAddress, ""},
        StartupCase{"MissingCert", [](auto& d, auto& g) { WriteSsl(d, std::nullopt, g.key); }, "",
                    Named::kCertFile, "no such file or directory"},
        StartupCase{"MissingKey", [](auto& d, auto& g) { WriteSsl(d, g.cert, std::nullopt); }, "",
                    Named::kKeyFile, "no such file or directory"},
        // The certificate is read first.
        StartupCase{"MissingBoth", [](auto&, auto&) {}, "", Named::kCertFile,
                    "no such file or directory"},
        StartupCase{"GarbageCertPem",
                    [](auto& d, auto& g) { WriteSsl(d, GarbagePem("CERTIFICATE"), g.key); }, "",
                    Named::kNothing, ""},
        StartupCase{"CertWithoutPem",
                    [](auto& d, auto& g) { WriteSsl(d, "just some text\n", g.key); }, "",
                    Named::kNothing, ""},
        StartupCase{"CertIsADirectory",
                    [](auto& d, auto& g) {
                      WriteSsl(d, std::nullopt, g.key);
                      std::filesystem::create_directories(d + "/ssl/cert.pem");
                    },
                    "", Named::kNothing, ""},
        StartupCase{"GarbageKeyPem",
                    [](auto& d, auto& g) { WriteSsl(d, g.cert, GarbagePem("PRIVATE KEY")); }, "",
                    Named::kNothing, ""},
        StartupCase{"EmptyKey", [](auto& d, auto& g) { WriteSsl(d, g.cert, ""); }, "",
                    Named::kNothing, ""},
        StartupCase{"KeyDoesNotMatchCert",
                    [](auto& d, auto& g) { WriteSsl(d, g.cert, MakeKeyPem()); }, "",
                    Named::kNothing, ""},
        StartupCase{"CertAndKeySwapped", [](auto& d, auto& g) { WriteSsl(d, g.key, g.cert); },
                    "", Named::kNothing, ""}),
    [](const testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

TEST(StartupTest, FailedStartLeavesTheAddressFreeForTheNextAttempt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  FakeBackend backend(EchoTarget);
  server::Settings settings = TestSettings(dir.path(), backend.address());
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  settings.Listen = "127.0.0.1:" + std::to_string(port);

  // No certificate yet: bound, then given up.
  auto [failed, error] = server::FrontServer::serveTLS(settings);
  ASSERT_EQ(failed, nullptr);

  ASSERT_EQ(WriteTestCertificate(dir.path()), "");
  auto [front, second_error] = server::FrontServer::serveTLS(settings);
  ASSERT_NE(front, nullptr) << second_error;
  EXPECT_EQ(front->LocalEndpoint().port(), port);
  H2Client client(port);
  ASSERT_TRUE(client.ok()) << client.error();
  H2Response response = client.Wait(client.Get("/up"), kPatience);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "/up");
}

// ---- The real executable ------------------------------------------------------------

struct ExitResult {
  bool exited = false;  // false: killed after the safety timeout
  int status = -1;
  std::string stderr_text;
};

// Runs `binary` with `dir` as its working directory, stdout discarded, and
// collects its standard error until it exits.
ExitResult RunInDirectory(const std::string& binary, const std::string& dir,
                          milliseconds timeout) {
  ExitResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execv(binary.c_str(), argv);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  auto deadline = steady_clock::now() + timeout;
  char buffer[1024];
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child (and so its stderr) is gone
    result.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(20ms);
  }
  result.exited = WIFEXITED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A server of the machine's own answering on 443, as opposed to a start-up
// of the executable holding the port for a few milliseconds.
bool SomethingListensOn443() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!RawTcpExchange(443, "", 1ms).connected) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The compiled-in settings listen on 443. Unprivileged, the bind fails; as
// root it succeeds and a missing file stops the start. Either way: one fatal
// line on standard error and exit status 1. (One test, so that two start-ups
// never hold the port at the same time.)
TEST(ExecutableStartupTest, OneFatalLineAndStatusOne) {
  if (SomethingListensOn443()) GTEST_SKIP() << "something already listens on port 443";
  struct Case {
    const char* name;
    bool with_cert;    // ssl/cert.pem present (the key never is)
    const char* file;  // the file the message names when the bind succeeds
  };
  const Case cases[] = {{"no files", false, "ssl/cert.pem"}, {"no key", true, "ssl/key.pem"}};
  static const RE2 kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n)");
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (c.with_cert) {
      std::string error;
      PemPair pair = MakeSelfSignedPem(&error);
      ASSERT_EQ(WriteFile(dir.Join("ssl/cert.pem"), pair.cert), "") << c.name;
    }
    ExitResult result = RunInDirectory(TORVEL_SERVER_BINARY, dir.path(), 30s);
    ASSERT_TRUE(result.exited) << c.name << ": still running after 30 s; stderr: "
                               << result.stderr_text;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(RE2::FullMatch(result.stderr_text, kFatalLine)) << c.name << ": "
                                                                  << result.stderr_text;
    bool names_file = result.stderr_text.find(c.file) != std::string::npos;
    bool names_listen = result.stderr_text.find(":443") != std::string::npos;
    EXPECT_TRUE(names_file || names_listen) << c.name << ": " << result.stderr_text;
  }
}

// ---- First frames and time limits ---------------------------------------------------------

class FirstFramesTest : public testing::TestWithParam<bool> {};

// The server speaks first, whether or not the client's preface has
// arrived: its SETTINGS in a fixed order, then the connection window raised
// to 1 MiB.
TEST_P(FirstFramesTest, SettingsThenConnectionWindow) {
  const bool send_preface = GetParam();
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2ClientOptions options;
  options.send_preface = send_preface;
  H2Client client(server.port(), options);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client.tls().alpn(), "h2");

  ASSERT_TRUE(client.PumpUntil([&] { return client.frames().size() >= 2; }, kPatience));
  const std::vector<std::pair<uint16_t, uint32_t>> settings = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1048896},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576}};
  const std::string want =
      MakeSettingsFrame(settings) + MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\x00\x0f\x00\x01"s);
  EXPECT_EQ(Hex(client.first_bytes().substr(0, want.size())), Hex(want));

  const H2Frame& first = client.frames()[0];
  EXPECT_EQ(first.type, NGHTTP2_SETTINGS);
  EXPECT_EQ(first.flags, 0);
  EXPECT_EQ(first.stream_id, 0);
  EXPECT_EQ(first.settings, settings);
  const H2Frame& second = client.frames()[1];
  EXPECT_EQ(second.type, NGHTTP2_WINDOW_UPDATE);
  EXPECT_EQ(second.stream_id, 0);
  EXPECT_EQ(second.window_increment, 983041u);

  if (!send_preface) return;
  // Our SETTINGS are acknowledged next, and the connection serves.
  ASSERT_TRUE(client.PumpUntil([&] { return client.frames().size() >= 3; }, kPatience));
  EXPECT_EQ(client.frames()[2].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(client.frames()[2].flags, NGHTTP2_FLAG_ACK);
  EXPECT_EQ(client.frames()[2].payload, "");
  H2Response response = client.Wait(client.Get("/first"), kPatience);
  EXPECT_EQ(response.status, 200);
}

INSTANTIATE_TEST_SUITE_P(FrontGate, FirstFramesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AfterPreface" : "WithoutPreface");
                         });

// A client that says nothing after the handshake is dropped once the 10 s
// for its preface are up; one that sent its preface and SETTINGS is not, and
// is not timed out for being idle either.
TEST(FrontGateTimeoutTest, SilentClientIsClosedAfterTenSeconds) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2ClientOptions silent_options;
  silent_options.send_preface = false;
  H2Client silent(server.port(), silent_options);
  ASSERT_TRUE(silent.ok()) << silent.error();
  auto started = steady_clock::now();
  H2Client talker(server.port());
  ASSERT_TRUE(talker.ok()) << talker.error();
  ASSERT_TRUE(talker.PumpUntil([&] { return talker.frames().size() >= 3; }, kPatience));

  ASSERT_TRUE(silent.PumpUntil([&] { return silent.closed(); }, 40s));
  EXPECT_GE(steady_clock::now() - started, 9s);

  std::this_thread::sleep_for(500ms);
  H2Response response = talker.Wait(talker.Get("/still-here"), kPatience);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(talker.closed());
}

// A connection that has gone quiet gives back its session's idle pages and
// goes on as before: answers whose header blocks span several pages of the
// frame buffer, before and after, arrive whole.
TEST(FrontGateIdleTest, QuietConnectionGivesBackPagesAndGoesOn) {
  const std::string big(7000, 'b');
  FakeBackend backend([&](const RecordedRequest& request) {
    return FakeBackend::Respond(200, request.target, {{"X-Big", big + request.target}});
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  for (int round = 0; round < 3; ++round) {
    const size_t released = platform::ReleasedIdlePages();
    const std::string path = "/round/" + std::to_string(round);
    const int32_t first = client.Get(path + "/a", {{"x-ask", std::string(5000, 'q')}});
    const int32_t second = client.Get(path + "/b");
    for (auto [id, target] : {std::pair{first, path + "/a"}, std::pair{second, path + "/b"}}) {
      H2Response response = client.Wait(id, kPatience);
      ASSERT_TRUE(response.complete) << target;
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, target);
      EXPECT_EQ(response.Header("x-big"), big + target);
    }
    // Within about two of the sweep's periods of quiet.
    ASSERT_TRUE(client.PumpUntil([&] { return platform::ReleasedIdlePages() > released; }, 10s))
        << "round " << round;
    EXPECT_FALSE(client.closed());
  }
}

// Before the handshake is done the same 10 s hold, counted from the
// connect: a client that sends nothing, and one that stalls inside its
// ClientHello, are both closed; the server serves others meanwhile.
TEST(FrontGateTimeoutTest, StalledHandshakeIsClosedAfterTenSeconds) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const auto started = steady_clock::now();
  auto silent = std::async(std::launch::async,
                           [&] { return RawTcpExchange(server.port(), "", 40s); });
  // A handshake record header announcing 512 octets, and 3 of them.
  auto stalled = std::async(std::launch::async, [&] {
    return RawTcpExchange(server.port(), "\x16\x03\x01\x02\x00\x01\x00\x01"s, 40s);
  });
  std::this_thread::sleep_for(500ms);
  H2Client talker(server.port());
  ASSERT_TRUE(talker.ok()) << talker.error();
  EXPECT_EQ(talker.Wait(talker.Get("/meanwhile"), kPatience).status, 200);

  for (auto* pending : {&silent, &stalled}) {
    RawExchange exchange = pending->get();
    EXPECT_TRUE(exchange.connected) << exchange.error;
    EXPECT_TRUE(exchange.closed) << "still open after 40 s";
    EXPECT_EQ(exchange.received, "");
  }
  const auto waited = steady_clock::now() - started;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 30s);
}

// A client whose handshake bytes reach the server a few at a time: the
// first of them tell TLS from plain HTTP, and the rest complete the
// handshake; the server's SETTINGS follow.
TEST(FrontGateTest, AHandshakeArrivingInFragmentsCompletes) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  const int fd = ConnectLoopback(server.port(), error);
  ASSERT_GE(fd, 0) << error;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                           &SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  static const unsigned char kH2[] = {2, 'h', '2'};
  ASSERT_EQ(SSL_CTX_set_alpn_protos(context.get(), kH2, sizeof kH2), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  ASSERT_NE(ssl, nullptr);
  // OpenSSL works on memory; this test moves the bytes, 3 at a time out.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  auto send_pending = [&] {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    for (long sent = 0; sent < size; sent += 3) {
      if (::send(fd, data + sent, std::min(3L, size - sent), MSG_NOSIGNAL) <= 0) return false;
      std::this_thread::sleep_for(1ms);
    }
    (void)BIO_reset(out);
    return true;
  };
  auto receive = [&] {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kPatience.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && BIO_write(in, buffer, static_cast<int>(n)) == n;
  };
  int result = 0;
  while ((result = SSL_do_handshake(ssl.get())) != 1) {
    ASSERT_EQ(SSL_get_error(ssl.get(), result), SSL_ERROR_WANT_READ);
    ASSERT_TRUE(send_pending());
    ASSERT_TRUE(receive()) << "no answer to the handshake";
  }
  ASSERT_TRUE(send_pending());  // the client's Finished
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl.get(), &protocol, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(protocol), length), "h2");
  // The server's first frame: SETTINGS (type 4).
  std::string plain(64, '\0');
  size_t got = 0;
  while (SSL_read_ex(ssl.get(), plain.data(), plain.size(), &got) != 1) {
    ASSERT_EQ(SSL_get_error(ssl.get(), 0), SSL_ERROR_WANT_READ);
    ASSERT_TRUE(receive()) << "no SETTINGS after the handshake";
  }
  ASSERT_GE(got, 9u);
  EXPECT_EQ(plain[3], 4);
  ::close(fd);
}

// After the 24-octet preface the client's SETTINGS must follow within 2 s
// of it, not 2 s after the preface limit has run out.
TEST(FrontGateTimeoutTest, PrefaceWithoutSettingsIsClosedAfterTwoSeconds) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2ClientOptions options;
  options.send_preface = false;
  H2Client client(server.port(), options);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.SendRaw(kClientMagic, kPatience));
  auto sent = steady_clock::now();

  ASSERT_TRUE(client.PumpUntil([&] { return client.closed(); }, 40s));
  auto elapsed = steady_clock::now() - sent;
  EXPECT_GE(elapsed, 1500ms);
  // Well before the preface limit would have struck.
  EXPECT_LT(elapsed, 8s) << "closed after "
                         << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
}

// ---- The gate ---------------------------------------------------------------------------

struct ForwardCase {
  const char* name;
  int status;
  std::string body;
};

class GateTest : public testing::TestWithParam<ForwardCase> {};

// A forwarded answer keeps the backend's status and body, but its Server is
// ours, once.
TEST_P(GateTest, ForwardedAnswerCarriesOurServerName) {
  const ForwardCase& c = GetParam();
  FakeBackend backend([&](const RecordedRequest&) {
    return FakeBackend::Respond(c.status, c.body, {{"Server", "Apache/2.4"}, {"X-From", "backend"}});
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  H2Response response = client.Wait(client.Get("/relay?q=1"), kPatience);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.body);
  EXPECT_EQ(response.HeaderCount("server"), 1u);
  EXPECT_EQ(response.Header("server"), "Torvel");
  EXPECT_EQ(response.Header("x-from"), "backend");
  std::optional<std::string> trace = response.Header("trace-id");
  ASSERT_TRUE(trace.has_value());
  EXPECT_TRUE(RE2::FullMatch(*trace, "[0-9a-f]{32}")) << *trace;
  EXPECT_EQ(Targets(backend), std::vector<std::string>{"/relay?q=1"});
}

INSTANTIATE_TEST_SUITE_P(FrontGate, GateTest,
                         testing::Values(ForwardCase{"Ok", 200, "ok"},
                                         ForwardCase{"Created", 201, "made"},
                                         ForwardCase{"NoContent", 204, ""},
                                         ForwardCase{"NotFound", 404, "missing"},
                                         ForwardCase{"Unavailable", 503, "later"}),
                         [](const testing::TestParamInfo<ForwardCase>& info) {
                           return std::string(info.param.name);
                         });

// The gate's answers need no backend: with it down, serveRoot still answers
// (500), still with our name, and says why on standard output.
TEST(GateDownTest, BackendDownAnswers500WithServerName) {
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok());
  TestServer server("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  H2Response response = client.Wait(client.Get("/nobody-home"), kPatience);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.Header("server"), "Torvel");
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(capture.WaitFor("err : ", kPatience)) << capture.Text();
}

// ---- HTTP/1.x over TLS ----------------------------------------------------------------

struct Http1Answer {
  std::string status_line;
  Fields headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Cuts one complete Content-Length framed answer off the front of `buffer`.
std::optional<Http1Answer> TakeHttp1Answer(std::string& buffer) {
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  Http1Answer answer;
  std::string_view head(buffer.data(), head_end);
  size_t line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  size_t length = 0;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    if (line.substr(0, colon) == "Content-Length") length = std::stoul(std::string(value));
  }
  if (buffer.size() < head_end + 4 + length) return std::nullopt;
  answer.body = buffer.substr(head_end + 4, length);
  buffer.erase(0, head_end + 4 + length);
  return answer;
}

struct Http1Case {
  const char* name;
  std::vector<std::string> alpn;
  const char* negotiated;
};

class Http1OverTlsTest : public testing::TestWithParam<Http1Case> {};

// Anything but h2 on the TLS port reaches the gate as HTTP/1.x and is
// refused with 505, on a connection that stays open for the next request.
TEST_P(Http1OverTlsTest, EveryRequestIsAnswered505) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  TlsOptions options;
  options.alpn = GetParam().alpn;
  TlsConnection conn(server.port(), options);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn.alpn(), GetParam().negotiated);

  const std::string requests[] = {
      "GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /static/second?x=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      // The absolute form, which HTTP/1.1 servers must take (RFC 9112 3.2.2).
      "GET https://localhost/absolute?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
      // Fields of 64 KiB and more, well under the 1 MiB head limit.
      "GET /long-value HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'v') +
          "\r\n\r\n",
      "GET /long-name HTTP/1.1\r\nHost: localhost\r\nX-" + std::string(70000, 'n') +
          ": 1\r\n\r\n",
  };
  std::string buffer;
  for (const std::string& request : requests) {
    ASSERT_TRUE(conn.Send(request, kPatience)) << request;
    std::optional<Http1Answer> answer;
    ASSERT_TRUE(conn.ReadUntil(
        buffer, [&](const std::string&) { return (answer = TakeHttp1Answer(buffer)).has_value(); },
        kPatience))
        << "no complete answer to " << request << "; got: " << buffer;
    EXPECT_EQ(answer->status_line, "HTTP/1.1 505 HTTP Version Not Supported");
    EXPECT_EQ(answer->Header("Server"), "Torvel");
    EXPECT_EQ(answer->Header("Content-Length"), "13");
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    std::optional<std::string> date = answer->Header("Date");
    ASSERT_TRUE(date.has_value());
    EXPECT_TRUE(RE2::FullMatch(*date, kHttpDate)) << *date;
    EXPECT_EQ(answer->body, "Only HTTP/2.0");
  }
  EXPECT_FALSE(conn.closed());
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(FrontGate, Http1OverTlsTest,
                         testing::Values(Http1Case{"AlpnHttp11", {"http/1.1"}, "http/1.1"},
                                         Http1Case{"NoAlpn", {}, ""},
                                         Http1Case{"UnknownAlpn", {"spdy/3.1"}, ""}),
                         [](const testing::TestParamInfo<Http1Case>& info) {
                           return std::string(info.param.name);
                         });

// A request that asks for the end of the connection gets its 505, then the
// server closes; so does one whose client waits for a 100 Continue before
// sending a body nobody would read, and one whose body is too large to read
// and drop (what is still coming must not make the answer lost to a reset).
TEST(Http1OverTlsCloseTest, AnsweredThenClosed) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::pair<const char*, std::string> cases[] = {
      {"HTTP/1.1 with Connection: close",
       "GET /bye HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 without keep-alive", "GET /old HTTP/1.0\r\n\r\n"},
      {"HTTP/1.1 expecting 100-continue, body held back",
       "POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
       "Expect: 100-Continue\r\n\r\n"},
      {"HTTP/1.1 with a 4 MiB body",
       "POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(4 << 20, 'u')},
  };
  for (const auto& [name, request] : cases) {
    RawExchange exchange = RawTlsExchange(server.port(), {"http/1.1"}, request, kPatience);
    ASSERT_TRUE(exchange.connected) << name << ": " << exchange.error;
    EXPECT_TRUE(exchange.closed) << name;
    std::optional<Http1Answer> answer = TakeHttp1Answer(exchange.received);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_NE(answer->status_line.find(" 505 "), std::string::npos) << name;
    EXPECT_EQ(answer->Header("Server"), "Torvel") << name;
    EXPECT_EQ(answer->body, "Only HTTP/2.0") << name;
    EXPECT_EQ(exchange.received, "") << name << ": bytes after the answer";
  }
}

// A head that cannot be read is refused before the connection ends: 431
// over the 1 MiB limit, 400 when malformed.
TEST(Http1OverTlsRefusalTest, UnreadableHeadsAreRefusedThenClosed) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  const struct {
    const char* name;
    std::string request;
    const std::string& answer;
  } cases[] = {
      {"a field line without a colon",
       "GET / HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n", bad_request},
      {"a content length that is no number",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1x\r\n\r\n", bad_request},
      {"a head over 1 MiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1 << 20, 'b') +
           "\r\n\r\n",
       too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawExchange exchange = RawTlsExchange(server.port(), {"http/1.1"}, c.request, kPatience);
    ASSERT_TRUE(exchange.connected) << exchange.error;
    EXPECT_TRUE(exchange.closed);
    EXPECT_EQ(exchange.received, c.answer);
  }
  EXPECT_TRUE(backend.requests().empty());
}

// The router runs before the gate, on HTTP/1.1 as on HTTP/2; a Location
// of 64 KiB and more goes out as well.
TEST(Http1OverTlsRouterTest, UncleanPathIsRedirectedNot505) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  TlsConnection conn(server.port(), OfferingAlpn({"http/1.1"}));
  ASSERT_TRUE(conn.ok()) << conn.error();
  const std::string long_name(70000, 'l');
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../b?x=1", "/b?x=1"},
      {"/a/../" + long_name, "/" + long_name},
  };
  std::string buffer;
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target.substr(0, 20));
    ASSERT_TRUE(
        conn.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", kPatience));
    std::optional<Http1Answer> answer;
    ASSERT_TRUE(conn.ReadUntil(
        buffer, [&](const std::string&) { return (answer = TakeHttp1Answer(buffer)).has_value(); },
        kPatience))
        << buffer.substr(0, 200);
    EXPECT_EQ(answer->status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(answer->Header("Location"), location);
    EXPECT_EQ(answer->Header("Server"), std::nullopt);
  }
}

// Clients offering h2 get it, whatever else they offer and in what order.
TEST(AlpnTest, ServerPrefersH2) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"h2"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},
      {{"spdy/3.1", "h2", "http/1.1"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3.1"}, ""},
      {{}, ""},
  };
  for (const auto& [offered, negotiated] : cases) {
    TlsConnection conn(server.port(), OfferingAlpn(offered));
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(conn.alpn(), negotiated) << "offered " << testing::PrintToString(offered);
  }
}

// ---- Not TLS, or not TLS for long ------------------------------------------------------------

class PlainHttpTest : public testing::TestWithParam<std::string> {};

TEST_P(PlainHttpTest, AnsweredWithA400AndClosed) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawExchange exchange = RawTcpExchange(server.port(), GetParam(), kPatience);
  ASSERT_TRUE(exchange.connected) << exchange.error;
  EXPECT_EQ(exchange.received,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(exchange.closed);
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(FrontGate, PlainHttpTest,
                         testing::Values("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                         "HEAD /x HTTP/1.0\r\n\r\n",
                                         "POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                                         "PUT /y HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"));

// The 400 ends the connection by a lingering close: a client still sending
// its request past the handshake's 10 s limit is not cut off by a reset,
// and reads the answer and then a clean end.
TEST(PlainHttpTest, AClientStillSendingItsBodyIsNotCutOff) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  int fd = ConnectLoopback(server.port(), error);
  ASSERT_GE(fd, 0) << error;
  const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string("send: ") + std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::string();
  };
  EXPECT_EQ(send_all("POST /form HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Length: 100000000\r\n\r\n"),
            "");
  const auto end = steady_clock::now() + 12s;
  for (int piece = 0; steady_clock::now() < end; ++piece) {
    std::string sent = send_all(std::string(1024, 'b'));
    ASSERT_EQ(sent, "") << "piece " << piece;
    std::this_thread::sleep_for(250ms);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  const int recv_errno = errno;
  ::close(fd);
  EXPECT_EQ(n, 0) << "not a clean end: " << std::strerror(recv_errno);
  EXPECT_EQ(received,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

// Broken openings cost the server one connection each, nothing more.
TEST(BrokenHandshakeTest, ServerGoesOnServing) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  struct Opening {
    const char* name;
    std::string bytes;
    bool server_closes;  // false: the server waits for more, and we give up
  };
  const Opening openings[] = {
      {"binary garbage", "\x00\x01\x02\x03 not a handshake at all"s, true},
      {"handshake record with junk inside", "\x16\x03\x01\x00\x05hello"s + std::string(64, 'x'),
       true},
      {"half a record header", "\x16\x03\x01"s, false},
      {"nothing at all", "", false},
  };
  for (const Opening& o : openings) {
    RawExchange exchange = RawTcpExchange(server.port(), o.bytes, o.server_closes ? kPatience : 300ms);
    EXPECT_TRUE(exchange.connected) << o.name;
    EXPECT_EQ(exchange.closed, o.server_closes) << o.name;
  }
  // A failed handshake after a good TLS start, too.
  // The certificate is ECDSA: an RSA-only offer has nothing in common with it.
  TlsOptions rsa_only = OfferingAlpn({"h2"});
  rsa_only.max_version = TLS1_2_VERSION;
  rsa_only.tls12_ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
  TlsConnection refused(server.port(), rsa_only);
  EXPECT_FALSE(refused.ok());

  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  H2Response response = client.Wait(client.Get("/after-garbage"), kPatience);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "/after-garbage");
}

// ---- HTTP/2 security requirements -------------------------------------------------------------

struct CipherCase {
  const char* name;
  const char* cipher;
  bool refused;
};

class Tls12CipherTest : public testing::TestWithParam<CipherCase> {};

// HTTP/2 over TLS 1.2 needs an ephemeral key exchange with an AEAD cipher;
// on anything else the connection is refused with INADEQUATE_SECURITY.
TEST_P(Tls12CipherTest, H2NeedsAnAeadCipher) {
  const CipherCase& c = GetParam();
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2ClientOptions options;
  options.max_tls_version = TLS1_2_VERSION;
  options.tls12_ciphers = c.cipher;
  H2Client client(server.port(), options);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(client.tls().version(), TLS1_2_VERSION);
  ASSERT_EQ(client.tls().cipher(), c.cipher);
  ASSERT_EQ(client.tls().alpn(), "h2");

  int32_t stream_id = client.Get("/secure");
  if (!c.refused) {
    H2Response response = client.Wait(stream_id, kPatience);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
    return;
  }
  ASSERT_TRUE(client.PumpUntil([&] { return client.closed(); }, kPatience));
  std::optional<H2Frame> goaway = client.FirstFrame(NGHTTP2_GOAWAY);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->error_code, static_cast<uint32_t>(NGHTTP2_INADEQUATE_SECURITY));
  EXPECT_EQ(goaway->last_stream_id, 0);
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_HEADERS).has_value());
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    FrontGate, Tls12CipherTest,
    testing::Values(CipherCase{"CbcSha256", "ECDHE-ECDSA-AES128-SHA256", true},
                    CipherCase{"CbcSha384", "ECDHE-ECDSA-AES256-SHA384", true},
                    CipherCase{"AesGcm", "ECDHE-ECDSA-AES128-GCM-SHA256", false},
                    CipherCase{"ChaCha20", "ECDHE-ECDSA-CHACHA20-POLY1305", false}),
    [](const testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

struct SuiteCase {
  const char* name;
  const char* offered;  // the client's TLS 1.3 suites, in its order
  const char* chosen;
};

class Tls13SuiteTest : public testing::TestWithParam<SuiteCase> {};

// TLS 1.3: AES-128-GCM unless the client puts ChaCha20 first (a client
// without AES instructions) or offers nothing else.
TEST_P(Tls13SuiteTest, ServerChoosesTheSuite) {
  const SuiteCase& c = GetParam();
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  TlsOptions options = OfferingAlpn({"h2"});
  options.tls13_suites = c.offered;
  TlsConnection conn(server.port(), options);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn.version(), TLS1_3_VERSION);
  EXPECT_EQ(conn.cipher(), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    FrontGate, Tls13SuiteTest,
    testing::Values(
        SuiteCase{"LibraryDefault", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                    "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
        SuiteCase{"ChaChaFirst", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
                  "TLS_CHACHA20_POLY1305_SHA256"},
        SuiteCase{"OnlyAes256", "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"}),
    [](const testing::TestParamInfo<SuiteCase>& info) { return std::string(info.param.name); });

// TLS 1.3 resumption: one ticket per connection (each costs the server an
// encoded and encrypted session, and a client resumes with one), and a
// client that offers it resumes, keeping h2.
TEST(SessionTicketTest, OneTicketAndItResumes) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, SSL_SESSION_free);
  {
    TlsConnection first(server.port(), OfferingAlpn({"h2"}));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first.resumed());
    // The tickets come before the server's SETTINGS.
    std::string in;
    ASSERT_TRUE(first.ReadUntil(in, [](const std::string& s) { return !s.empty(); }, kPatience));
    EXPECT_EQ(first.tickets(), 1);
    session.reset(first.TakeSession());
  }
  ASSERT_NE(session, nullptr);
  TlsOptions options = OfferingAlpn({"h2"});
  options.resume = session.get();
  TlsConnection second(server.port(), options);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second.resumed());
  EXPECT_EQ(second.alpn(), "h2");
}

// ---- Request validation ----------------------------------------------------------------------

enum class Verdict { kReset, kBadRequest, kForwarded };

struct ValidationCase {
  const char* name;
  Fields fields;
  Verdict verdict;
};

class RequestValidationTest : public testing::TestWithParam<ValidationCase> {};

// Each request goes first on a connection of its own; a good request follows
// on the same connection, which a refused stream must not have harmed.
TEST_P(RequestValidationTest, VerdictThenTheConnectionServesOn) {
  const ValidationCase& c = GetParam();
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  int32_t stream_id = client.Submit(c.fields);
  ASSERT_GT(stream_id, 0);
  H2Response response = client.Wait(stream_id, kPatience);
  switch (c.verdict) {
    case Verdict::kReset:
      EXPECT_TRUE(response.reset);
      EXPECT_EQ(response.reset_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
      EXPECT_EQ(response.status, 0) << "no answer before the reset";
      break;
    case Verdict::kBadRequest:
      EXPECT_FALSE(response.reset);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.Header("server"), std::nullopt) << "answered before serveRoot";
      break;
    case Verdict::kForwarded:
      EXPECT_FALSE(response.reset);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "/v");
      break;
  }

  H2Response after = client.Wait(client.Get("/after"), kPatience);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "/after");
  EXPECT_FALSE(client.closed());
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
  std::vector<std::string> want = {"/after"};
  if (c.verdict == Verdict::kForwarded) want.insert(want.begin(), "/v");
  EXPECT_EQ(Targets(backend), want);
}

// GET /v with `extra` after the pseudo-header fields.
Fields GetV(const Fields& extra = {}) { return RequestFields("GET", "/v", extra); }

INSTANTIATE_TEST_SUITE_P(
    FrontGate, RequestValidationTest,
    testing::Values(
        // Field names.
        ValidationCase{"UpperCaseName", GetV({{"X-Upper", "a"}}), Verdict::kReset},
        ValidationCase{"NameWithSpace", GetV({{"x y", "a"}}), Verdict::kReset},
        ValidationCase{"NameWithColon", GetV({{"x:y", "a"}}), Verdict::kReset},
        ValidationCase{"EmptyName", GetV({{"", "a"}}), Verdict::kReset},
        // Field values: control bytes other than tab, and DEL.
        ValidationCase{"ValueWithCr", GetV({{"x-a", "a\rb"}}), Verdict::kReset},
        ValidationCase{"ValueWithLf", GetV({{"x-a", "a\nb"}}), Verdict::kReset},
        ValidationCase{"ValueWithNul", GetV({{"x-a", "a\0b"s}}), Verdict::kReset},
        ValidationCase{"ValueWithDel", GetV({{"x-a", "a\x7f"}}), Verdict::kReset},
        ValidationCase{"ValueWithOtherControl", GetV({{"x-a", "\x01"}}), Verdict::kReset},
        ValidationCase{"AuthorityWithLf",
                       Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "a\nb"},
                              {":path", "/v"}},
                       Verdict::kReset},
        ValidationCase{"PathWithCr", RequestFields("GET", "/v\r"), Verdict::kReset},
        // The method.
        ValidationCase{"MethodWithSpace", RequestFields("GE T", "/v"), Verdict::kReset},
        ValidationCase{"MethodWithSlash", RequestFields("GET/1", "/v"), Verdict::kReset},
        ValidationCase{"EmptyMethod", RequestFields("", "/v"), Verdict::kReset},
        // Pseudo-header fields.
        ValidationCase{"MissingPath",
                       Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}},
                       Verdict::kReset},
        ValidationCase{"MissingMethod",
                       Fields{{":scheme", "https"}, {":authority", "localhost"}, {":path", "/v"}},
                       Verdict::kReset},
        ValidationCase{"MissingScheme",
                       Fields{{":method", "GET"}, {":authority", "localhost"}, {":path", "/v"}},
                       Verdict::kReset},
        ValidationCase{"EmptyPath", RequestFields("GET", ""), Verdict::kReset},
        ValidationCase{"DuplicateMethod", GetV({{":method", "GET"}}), Verdict::kReset},
        ValidationCase{"DuplicatePath",
                       Fields{{":method", "GET"}, {":scheme", "https"}, {":path", "/v"},
                              {":authority", "localhost"}, {":path", "/v"}},
                       Verdict::kReset},
        ValidationCase{"PseudoAfterRegular",
                       Fields{{":method", "GET"}, {":scheme", "https"}, {"x-a", "b"},
                              {":authority", "localhost"}, {":path", "/v"}},
                       Verdict::kReset},
        ValidationCase{"UnknownPseudo", GetV({{":protocol-ish", "x"}}), Verdict::kReset},
        ValidationCase{"ResponsePseudoInRequest",
                       Fields{{":status", "200"}, {":method", "GET"}, {":scheme", "https"},
                              {":authority", "localhost"}, {":path", "/v"}},
                       Verdict::kReset},
        // The path.
        ValidationCase{"RelativePath", RequestFields("GET", "v"), Verdict::kReset},
        ValidationCase{"AsteriskForGet", RequestFields("GET", "*"), Verdict::kReset},
        ValidationCase{"BadPercentEscape", RequestFields("GET", "/%zz"), Verdict::kReset},
        ValidationCase{"ConnectWithPath",
                       Fields{{":method", "CONNECT"}, {":authority", "localhost:443"},
                              {":path", "/v"}},
                       Verdict::kReset},
        // Connection-specific fields are refused with a 400.
        ValidationCase{"Connection", GetV({{"connection", "keep-alive"}}), Verdict::kBadRequest},
        ValidationCase{"KeepAlive", GetV({{"keep-alive", "timeout=5"}}), Verdict::kBadRequest},
        ValidationCase{"ProxyConnection", GetV({{"proxy-connection", "keep-alive"}}),
                       Verdict::kBadRequest},
        ValidationCase{"TransferEncoding", GetV({{"transfer-encoding", "chunked"}}),
                       Verdict::kBadRequest},
        ValidationCase{"Upgrade", GetV({{"upgrade", "h2c"}}), Verdict::kBadRequest},
        ValidationCase{"TeGzip", GetV({{"te", "gzip"}}), Verdict::kBadRequest},
        ValidationCase{"TeTrailersAndMore", GetV({{"te", "trailers, deflate"}}),
                       Verdict::kBadRequest},
        // Allowed.
        ValidationCase{"TeTrailers", GetV({{"te", "trailers"}}), Verdict::kForwarded},
        ValidationCase{"TabInValue", GetV({{"x-a", "a\tb"}}), Verdict::kForwarded},
        ValidationCase{"HighBytesInValue", GetV({{"x-a", "caf\xc3\xa9"}}), Verdict::kForwarded},
        ValidationCase{"EmptyValue", GetV({{"x-a", ""}}), Verdict::kForwarded},
        ValidationCase{"TokenSymbolsInName", GetV({{"x-a!#$%&'*+.^_`|~1", "b"}}),
                       Verdict::kForwarded}),
    [](const testing::TestParamInfo<ValidationCase>& info) {
      return std::string(info.param.name);
    });

// A GET for "/v" whose header list, counted as the server counts it (name +
// value + 32 for every field, pseudo-header fields included), comes to
// exactly `total` bytes. The padding repeats one field that HPACK indexes,
// so the encoded block stays a few KiB however long the list is.
Fields HeaderListOfSize(size_t total, std::string_view method = "GET") {
  Fields fields = RequestFields(method, "/v");
  size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 32;
  const std::string pad_value(3000, 'p');
  const size_t pad_size = std::string_view("x-pad").size() + pad_value.size() + 32;
  const size_t min_fill = std::string_view("x-fill").size() + 32;
  while (size + pad_size + min_fill <= total) {
    fields.emplace_back("x-pad", pad_value);
    size += pad_size;
  }
  fields.emplace_back("x-fill", std::string(total - size - min_fill, 'f'));
  return fields;
}

TEST(HeaderListSizeTest, LimitIsInclusiveAndLargerListsGet431) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  const struct {
    size_t size;
    const char* method;
    int status;
  } cases[] = {
      {kMaxHeaderListSize, "GET", 200},
      {kMaxHeaderListSize + 1, "GET", 431},
      {2 * kMaxHeaderListSize, "GET", 431},
      {kMaxHeaderListSize + 1, "HEAD", 431},  // the answer to HEAD has no body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    H2Response response =
        client.Wait(client.Submit(HeaderListOfSize(c.size, c.method)), kPatience);
    EXPECT_FALSE(response.reset);
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(response.Header("server"), std::nullopt);
      EXPECT_EQ(response.body.empty(), c.method == std::string_view("HEAD"));
    }
  }
  H2Response after = client.Wait(client.Get("/after"), kPatience);
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(Targets(backend), (std::vector<std::string>{"/v", "/after"}));
}

// ---- Router ---------------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  Fields fields;
  int status;                          // 0: anything but a redirect, from serveRoot
  std::optional<std::string> location;
  std::optional<std::string> target;   // what the backend sees, when it is asked
};

class RouterTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouterTest, AnswersBeforeServeRoot) {
  const RouteCase& c = GetParam();
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  H2Response response = client.Wait(client.Submit(c.fields), kPatience);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.Header("location"), c.location);
  if (c.status != 0) {
    // Answered by the router: serveRoot never ran.
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("server"), std::nullopt);
    EXPECT_TRUE(backend.requests().empty());
  } else {
    EXPECT_NE(response.status, 301);
    EXPECT_EQ(response.Header("server"), "Torvel");
  }
  if (c.target) {
    EXPECT_EQ(Targets(backend), std::vector<std::string>{*c.target});
  }
}

INSTANTIATE_TEST_SUITE_P(
    FrontGate, RouterTest,
    testing::Values(
        RouteCase{"DotDot", RequestFields("GET", "/a/../b"), 301, "/b", {}},
        RouteCase{"DotDotWithQuery", RequestFields("GET", "/a/../b?x=1"), 301, "/b?x=1", {}},
        RouteCase{"DotWithQuery", RequestFields("GET", "/a/./b?x=1"), 301, "/a/b?x=1", {}},
        RouteCase{"DoubleSlash", RequestFields("GET", "//x"), 301, "/x", {}},
        RouteCase{"DotDotAboveRoot", RequestFields("GET", "/../x"), 301, "/x", {}},
        RouteCase{"TrailingDot", RequestFields("GET", "/x/."), 301, "/x", {}},
        RouteCase{"DotDotKeepsTrailingSlash", RequestFields("GET", "/a/b/../c/"), 301, "/a/c/", {}},
        // Cleaning works on the decoded path; the Location is encoded again.
        RouteCase{"EncodedDotDot", RequestFields("GET", "/a/%2e%2e/b"), 301, "/b", {}},
        RouteCase{"EncodedSpaceStaysEncoded", RequestFields("GET", "/a%20b//c"), 301, "/a%20b/c", {}},
        RouteCase{"PostIsRedirectedToo", RequestFields("POST", "/a/../b"), 301, "/b", {}},
        RouteCase{"Connect",
                  Fields{{":method", "CONNECT"}, {":authority", "localhost:443"}}, 404,
                  std::nullopt, {}},
        RouteCase{"OptionsAsterisk", RequestFields("OPTIONS", "*"), 200, std::nullopt, {}},
        // Clean paths go on to serveRoot.
        RouteCase{"TrailingSlashKept", RequestFields("GET", "/a/b/"), 0, std::nullopt, "/a/b/"},
        RouteCase{"StaticDirectory", RequestFields("GET", "/static/"), 0, std::nullopt, std::nullopt},
        RouteCase{"QueryIsNotCleaned", RequestFields("GET", "/a?x=../y//z"), 0, std::nullopt,
                  "/a?x=../y//z"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(RouterTest, OptionsAsteriskHasAnEmptyBody) {
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  H2Response response = client.Wait(client.Submit(RequestFields("OPTIONS", "*")), kPatience);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.Header("content-length"), "0");
}

// ---- What the HTTP/2 layer adds to an answer -------------------------------------------------------

struct CompletionCase {
  const char* name;
  Fields backend_headers;
  std::string body;
  Fields want;                      // present, each exactly once, with this value
  std::vector<std::string> absent;  // not present at all
};

class AnswerCompletionTest : public testing::TestWithParam<CompletionCase> {};

TEST_P(AnswerCompletionTest, HeadersAsTheClientSeesThem) {
  const CompletionCase& c = GetParam();
  FakeBackend backend(
      [&](const RecordedRequest&) { return FakeBackend::Respond(200, c.body, c.backend_headers); });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  H2Response response = client.Wait(client.Get("/answer"), kPatience);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, c.body);
  for (const auto& [name, value] : c.want) {
    EXPECT_EQ(response.HeaderCount(name), 1u) << name;
    EXPECT_EQ(response.Header(name), value) << name;
  }
  for (const std::string& name : c.absent) EXPECT_EQ(response.Header(name), std::nullopt) << name;
  for (const auto& [name, value] : response.headers) {
    for (char ch : name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << "upper-case name " << name;
  }
  ASSERT_EQ(response.HeaderCount("date"), 1u);
  EXPECT_TRUE(RE2::FullMatch(*response.Header("date"), kHttpDate)) << *response.Header("date");
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
}

const std::string kPng = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"s;

INSTANTIATE_TEST_SUITE_P(
    FrontGate, AnswerCompletionTest,
    testing::Values(
        CompletionCase{"BodyOfBufferSizeGetsLength", {}, std::string(4096, 'a'),
                       {{"content-length", "4096"}}, {}},
        CompletionCase{"LongerBodyHasNoLength", {}, std::string(4097, 'a'), {},
                       {"content-length"}},
        CompletionCase{"LargeBodyArrivesWhole", {}, std::string(3 << 20, 'z'), {},
                       {"content-length"}},
        CompletionCase{"EmptyBodyHasLengthZeroAndNoType", {}, "", {{"content-length", "0"}},
                       {"content-type"}},
        CompletionCase{"NamesLowerCased",
                       {{"X-Mixed-Case", "Value"}, {"ETAG", "\"v1\""}, {"cache-CONTROL", "no-store"}},
                       "x",
                       {{"x-mixed-case", "Value"}, {"etag", "\"v1\""}, {"cache-control", "no-store"}},
                       {}},
        CompletionCase{"BackendDateKept", {{"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}}, "x",
                       {{"date", "Tue, 01 Jan 2030 00:00:00 GMT"}}, {}},
        CompletionCase{"SniffedHtml", {}, "<html><body>hi</body></html>",
                       {{"content-type", "text/html; charset=utf-8"}}, {}},
        CompletionCase{"SniffedPlainText", {}, "just some words",
                       {{"content-type", "text/plain; charset=utf-8"}}, {}},
        CompletionCase{"SniffedPng", {}, kPng, {{"content-type", "image/png"}}, {}},
        CompletionCase{"BackendTypeKept", {{"Content-Type", "application/json"}}, "<html>",
                       {{"content-type", "application/json"}}, {}},
        CompletionCase{"ConnectionKeepAliveDropped", {{"Connection", "keep-alive"}}, "x", {},
                       {"connection"}},
        CompletionCase{"HopByHopFieldsDropped",
                       {{"Keep-Alive", "timeout=5"}, {"TE", "trailers, deflate"},
                        {"Upgrade", "h2c"}, {"Proxy-Connection", "keep-alive"}},
                       "x", {}, {"keep-alive", "te", "upgrade", "proxy-connection"}}),
    [](const testing::TestParamInfo<CompletionCase>& info) {
      return std::string(info.param.name);
    });

struct ConnectionHeaderCase {
  const char* name;
  std::string answer;  // the backend's whole answer; it closes its end after it
  bool goaway;
};

class ConnectionHeaderTest : public testing::TestWithParam<ConnectionHeaderCase> {};

// A "Connection: close" that reaches the HTTP/2 layer shuts the client's
// connection down gracefully after the answer. From an HTTP/1.1 backend it
// never gets there: the response reader takes it as the end of the backend
// connection and removes it. Only the exact value "close" counts.
TEST_P(ConnectionHeaderTest, GoawayAfterTheAnswerOnlyForAConnectionCloseThatArrives) {
  const ConnectionHeaderCase& c = GetParam();
  FakeBackend backend([&](const RecordedRequest&) {
    return Action{.send = c.answer, .then = Action::Then::kClose};
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  int32_t stream_id = client.Get("/last");
  H2Response response = client.Wait(stream_id, kPatience);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "bye");
  EXPECT_EQ(response.Header("connection"), std::nullopt);
  EXPECT_EQ(response.Header("server"), "Torvel");

  if (!c.goaway) {
    // The next request finds the connection open (and a new backend
    // connection behind it).
    H2Response next = client.Wait(client.Get("/next"), kPatience);
    EXPECT_EQ(next.status, 200);
    EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
    EXPECT_FALSE(client.closed());
    return;
  }
  ASSERT_TRUE(client.PumpUntil([&] { return client.FirstFrame(NGHTTP2_GOAWAY).has_value(); },
                               kPatience));
  H2Frame goaway = *client.FirstFrame(NGHTTP2_GOAWAY);
  EXPECT_EQ(goaway.error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // Graceful: the GOAWAY covers the stream and follows its last frame, so a
  // client that stops reading streams at a GOAWAY still has the whole answer.
  EXPECT_GE(goaway.last_stream_id, stream_id);
  const std::vector<H2Frame>& frames = client.frames();
  auto goaway_at = std::find_if(frames.begin(), frames.end(),
                                [](const H2Frame& f) { return f.type == NGHTTP2_GOAWAY; });
  auto answer_end = std::find_if(frames.begin(), frames.end(), [&](const H2Frame& f) {
    return f.stream_id == stream_id && (f.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  });
  ASSERT_NE(answer_end, frames.end());
  EXPECT_LT(answer_end - frames.begin(), goaway_at - frames.begin());
  // With no stream left the server then closes the connection.
  EXPECT_TRUE(client.PumpUntil([&] { return client.closed(); }, kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    FrontGate, ConnectionHeaderTest,
    testing::Values(
        ConnectionHeaderCase{
            "Http10Close",
            "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye", true},
        ConnectionHeaderCase{
            "Http10CloseOtherCase",
            "HTTP/1.0 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nbye", false},
        ConnectionHeaderCase{
            "Http11Close",
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye", false}),
    [](const testing::TestParamInfo<ConnectionHeaderCase>& info) {
      return std::string(info.param.name);
    });

// ---- Streams ---------------------------------------------------------------------------------

// As many streams as the server allows, all open at once on one connection,
// each answered with its own body.
TEST(ConcurrentStreamsTest, TwoHundredFiftyStreamsAllAnswered) {
  constexpr int kStreams = 250;
  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  // Once the server's SETTINGS are in, the session lets all 250 go at once.
  ASSERT_TRUE(client.PumpUntil([&] { return !client.frames().empty(); }, kPatience));

  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(client.Get("/n/" + std::to_string(i)));
    ASSERT_GT(ids.back(), 0);
  }
  ASSERT_TRUE(client.PumpUntil(
      [&] {
        for (int32_t id : ids) {
          H2Response r = client.Response(id);
          if (!r.complete && !r.reset && !r.closed) return false;
        }
        return true;
      },
      60s));
  for (int i = 0; i < kStreams; ++i) {
    H2Response r = client.Response(ids[i]);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "/n/" + std::to_string(i)) << i;
    EXPECT_FALSE(r.reset) << i;
  }
  EXPECT_EQ(backend.requests().size(), static_cast<size_t>(kStreams));
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
}

// A stream the client resets while its answer is still being made is
// dropped; the connection, and the backend connection behind it, serve on.
TEST(ClientResetTest, ResetStreamLeavesTheConnectionUsable) {
  FakeBackend backend([](const RecordedRequest& request) {
    Action action = EchoTarget(request);
    if (request.target == "/slow") action.delay = 500ms;
    return action;
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  int32_t slow = client.Get("/slow");
  ASSERT_TRUE(client.PumpUntil([&] { return !backend.requests().empty(); }, kPatience));
  client.ResetStream(slow, NGHTTP2_CANCEL);
  H2Response fast = client.Wait(client.Get("/fast"), kPatience);
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "/fast");

  // Long enough for the slow answer to have come back from the backend.
  client.PumpUntil([] { return false; }, 1s);
  for (const H2Frame& frame : client.frames()) {
    EXPECT_FALSE(frame.stream_id == slow &&
                 (frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA))
        << "answer sent on a reset stream";
  }
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(Targets(backend), (std::vector<std::string>{"/slow", "/fast"}));
}

}  // namespace
}  // namespace testing_support
