// The server under attack and under a failing backend, in-process: hostile
// clients (stalled header blocks, rapid resets, SETTINGS/PING/CONTINUATION
// floods, oversized bodies, crowds of connections, handshake garbage) while a
// well-behaved client keeps being served; backends that refuse, reset, talk
// nonsense, send huge heads, hang, drop idle connections or restart under
// load; and a cache directory that cannot be written or fills up.
//
// Descriptor accounting: the server, the fake backend and the clients all
// live in this process, so /proc/self/fd counts every socket of every side.
// Each test takes a baseline once its well-behaved client has been served
// (so lazily made descriptors are already there) and checks that the count
// comes back to it once the attackers are gone. A client's backend
// connection outlives the client by design (its registry entry expires
// about 11 s after its last use), so where attackers got as far as the
// backend, each backend connection still open is allowed its two
// descriptors (the server's end and the fake backend's end).
//
// Scale knobs for manual runs (defaults keep the file quick in a debug
// build, and under the sanitizers):
//   TORVEL_TEST_CONNECTIONS  concurrent client connections (default 300).
//                            Each costs about 4 descriptors in this process
//                            and one fake-backend thread; e.g. 10000 after
//                            `ulimit -n 50000`.
//   TORVEL_TEST_BODY_MIB     size of the large upload in MiB (default 64);
//                            peak memory is about 8 times that.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server.h"

#include "support/digest.h"
#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

// Safety nets only, generous for two shared cores and the sanitizers.
constexpr milliseconds kPatience = 30s;
constexpr milliseconds kLongPatience = 180s;
// A backend entry left alone is closed about 11 s after its last use.
constexpr milliseconds kSweepPatience = 40s;

size_t EnvSize(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  return (end != nullptr && *end == '\0' && value > 0) ? static_cast<size_t>(value) : fallback;
}

double Seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// AddressSanitizer keeps freed memory in quarantine, so there resident
// memory follows what passed through the process, not what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTellsWhatIsHeld = false;
#else
constexpr bool kResidentMemoryTellsWhatIsHeld = true;
#endif

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- Descriptors -------------------------------------------------------------

// Open descriptors of this process.
int OpenFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int entries = 0;
  while (::readdir(dir) != nullptr) ++entries;
  ::closedir(dir);
  return entries - 3;  // ".", ".." and the directory's own descriptor
}

// Polls until OpenFdCount() equals `want()`; on timeout says what it saw.
::testing::AssertionResult FdCountSettlesAt(const std::function<int()>& want,
                                            milliseconds timeout = kPatience) {
  const auto deadline = steady_clock::now() + timeout;
  int have = 0, wanted = 0;
  for (;;) {
    wanted = want();
    have = OpenFdCount();
    if (have == wanted) return ::testing::AssertionSuccess();
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure()
         << "open descriptors: " << have << ", expected " << wanted;
}

// ---- Raw HTTP/2 ----------------------------------------------------------------

constexpr uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
constexpr uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;

// An HPACK header block for GET https://localhost<path>, built from the
// static table and literals only, so any number of them can be sent without
// touching the dynamic table. `path` must be shorter than 127 bytes.
std::string GetBlock(std::string_view path) {
  std::string block = "\x82\x87";  // :method GET, :scheme https
  block += '\x04';                  // :path, literal without indexing
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x09localhost";     // :authority, literal without indexing
  return block;
}

// A literal header field "x-pad: <value>" without indexing, new name.
std::string PadField(size_t value_size) {
  std::string field = "\x00\x05x-pad"s;
  field += static_cast<char>(value_size);  // value_size < 127
  field.append(value_size, 'p');
  return field;
}

TlsOptions H2Tls() {
  TlsOptions options;
  options.alpn = {"h2"};
  return options;
}

std::string Preface() { return std::string(kClientMagic) + MakeSettingsFrame({}); }

// A client that writes only what the test gives it, after the connection
// preface: its own session never sends a frame, so streams the test opens
// by hand cannot confuse it. Frames from the server are still recorded.
std::unique_ptr<H2Client> RawClient(uint16_t port) {
  H2ClientOptions options;
  options.send_preface = false;
  auto client = std::make_unique<H2Client>(port, options);
  if (client->ok()) client->SendRaw(Preface(), kPatience);
  return client;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string RstFrame(int32_t stream_id, uint32_t code) {
  return MakeFrame(NGHTTP2_RST_STREAM, 0, stream_id, Be32(code));
}

std::string PingFrame(uint64_t n) {
  return MakeFrame(NGHTTP2_PING, 0, 0, Be32(static_cast<uint32_t>(n >> 32)) +
                                           Be32(static_cast<uint32_t>(n)));
}

// `count` copies of `frame`.
std::string Repeat(const std::string& frame, size_t count) {
  std::string out;
  out.reserve(frame.size() * count);
  for (size_t i = 0; i < count; ++i) out += frame;
  return out;
}

// ---- Backends and clients ------------------------------------------------------

// Answers 200 with the request target as the body.
Action EchoTarget(const RecordedRequest& r) { return FakeBackend::Respond(200, r.target); }

size_t CountTargetsWithPrefix(const FakeBackend& backend, std::string_view prefix) {
  size_t n = 0;
  for (const RecordedRequest& r : backend.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
  return n;
}

// `size` pseudo-random bytes from `seed`: no run of them repeats elsewhere,
// so a lost, doubled or shifted piece changes the digest.
std::string Pattern(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out.data() + i, &state, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(state >> (8 * (i % 8)));
  return out;
}

// ---- The well-behaved client -----------------------------------------------------

// A client that asks for "/probe/<n>" of an echoing backend and checks that
// each answer is its own.
class WellBehavedClient {
 public:
  explicit WellBehavedClient(uint16_t port) : client_(port) {}

  bool ok() const { return client_.ok(); }
  std::string error() const { return client_.error(); }

  // One request, checked; `when` names the moment in failure messages.
  bool Served(std::string_view when) {
    const std::string path = "/probe/" + std::to_string(++asked_);
    H2Response r = client_.Wait(client_.Get(path), kPatience);
    EXPECT_TRUE(r.complete) << "well-behaved client " << when;
    EXPECT_EQ(r.status, 200) << "well-behaved client " << when;
    EXPECT_EQ(r.body, path) << "well-behaved client " << when;
    return r.complete && r.status == 200 && r.body == path;
  }

  // Runs `attack(round)` over and over on a thread of its own while this
  // client keeps asking, until it has been answered `answers` times and at
  // least one round has finished. Returns the number of rounds.
  int ServedDuring(const std::function<void(int round)>& attack, int answers = 3) {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread attacker([&] {
      do {
        attack(rounds.load());
        ++rounds;
      } while (!stop);
    });
    int served = 0;
    while ((served < answers || rounds == 0) && served < 1000) {
      if (!Served("during the attack")) break;
      ++served;
    }
    stop = true;
    attacker.join();
    return rounds;
  }

 private:
  H2Client client_;
  int asked_ = 0;
};

// ---- Hostile clients -------------------------------------------------------------

// A server in front of an echoing backend, a well-behaved client already
// served once, and the descriptor baseline taken then.
class ResilienceHostileClient : public ::testing::Test {
 protected:
  ResilienceHostileClient() : backend_(EchoTarget), server_(backend_.address()) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    good_ = std::make_unique<WellBehavedClient>(server_.port());
    ASSERT_TRUE(good_->ok()) << good_->error();
    ASSERT_TRUE(good_->Served("before the attack"));
    ASSERT_TRUE(backend_.WaitForOpenConnections(1, kPatience));
    baseline_fds_ = OpenFdCount();
    baseline_backend_ = backend_.open_connections();
  }

  // The baseline, plus two descriptors for every backend connection opened
  // since (kept by registry entries that have not expired yet), minus two
  // for every one closed since.
  int ExpectedFds() const {
    return baseline_fds_ + 2 * (backend_.open_connections() - baseline_backend_);
  }

  FakeBackend backend_;
  TestServer server_;
  std::unique_ptr<WellBehavedClient> good_;
  int baseline_fds_ = 0;
  int baseline_backend_ = 0;
};

// Connections that stop in the middle of a header block. The server can only
// wait for the rest; meanwhile everybody else is served, and closing them
// frees everything they held.
TEST_F(ResilienceHostileClient, StalledHeaderBlocksHoldNothingOnceClosed) {
  constexpr int kStalledPerCase = 10;
  const std::string block = GetBlock("/stalled");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"HEADERS without END_HEADERS, no CONTINUATION",
       MakeFrame(NGHTTP2_HEADERS, kEndStream, 1, block)},
      {"CONTINUATION without END_HEADERS",
       MakeFrame(NGHTTP2_HEADERS, kEndStream, 1, block.substr(0, 4)) +
           MakeFrame(NGHTTP2_CONTINUATION, 0, 1, block.substr(4))},
      {"HEADERS frame cut short",
       MakeFrame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, 1, block + std::string(100, '\0'))
           .substr(0, 9 + block.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<H2Client>> stalled;
    for (int i = 0; i < kStalledPerCase; ++i) {
      std::unique_ptr<H2Client> client = RawClient(server_.port());
      ASSERT_TRUE(client->ok()) << client->error();
      ASSERT_TRUE(client->SendRaw(c.bytes, kPatience));
      stalled.push_back(std::move(client));
    }
    // The stalled connections sit for a while; others are served meanwhile.
    const auto until = steady_clock::now() + 500ms;
    while (steady_clock::now() < until) {
      ASSERT_TRUE(good_->Served("while others are stalled"));
      for (auto& client : stalled) client->PumpUntil([] { return false; }, 1ms);
    }
    for (auto& client : stalled) {
      EXPECT_FALSE(client->FirstFrame(NGHTTP2_HEADERS).has_value()) << "answered a stalled stream";
    }
    stalled.clear();
    EXPECT_TRUE(FdCountSettlesAt([&] { return ExpectedFds(); }));
    EXPECT_EQ(backend_.open_connections(), baseline_backend_) << "a stalled stream was dispatched";
    ASSERT_TRUE(good_->Served("after the stalled clients left"));
  }
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/stalled"), 0u);
}

// Rapid reset. One attack connection writes, in a few big writes:
//   - 1000 streams, each opened (GET) and at once cancelled: the whole burst
//     the server's reset rate limit allows;
//   - one ordinary GET, the marker;
//   - 4000 more RST_STREAM frames (for the streams already closed), far
//     beyond the limit.
// The server ends the connection with a GOAWAY that still covers the
// marker, answers the marker, and closes. The cancelled requests never pile
// up at the backend. The marker also tells when the server is done with the
// cancelled streams: their handlers queue for the connection's backend
// entry in order, ahead of it.
constexpr int kResetBurst = 1000;
constexpr int kResetsBeyond = 4000;
constexpr int kResetWrites = 5;

struct ResetAttack {
  std::string bytes;  // everything after the preface
  std::vector<std::string> writes;
  int32_t marker_stream = 0;
};

ResetAttack MakeResetAttack(const std::string& marker_path) {
  ResetAttack attack;
  const std::string block = GetBlock("/cancelled");
  int32_t stream_id = 1;
  for (int i = 0; i < kResetBurst; ++i, stream_id += 2) {
    attack.bytes += MakeFrame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, stream_id, block);
    attack.bytes += RstFrame(stream_id, NGHTTP2_CANCEL);
  }
  attack.marker_stream = stream_id;
  attack.bytes += MakeFrame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, stream_id,
                            GetBlock(marker_path));
  for (int i = 0; i < kResetsBeyond; ++i) {
    attack.bytes += RstFrame(1 + 2 * (i % kResetBurst), NGHTTP2_CANCEL);
  }
  const size_t piece = attack.bytes.size() / kResetWrites + 1;
  for (size_t at = 0; at < attack.bytes.size(); at += piece) {
    attack.writes.push_back(attack.bytes.substr(at, piece));
  }
  return attack;
}

TEST_F(ResilienceHostileClient, RapidResetEndsTheConnection) {
  struct Round {
    bool closed = false;
    std::optional<H2Frame> goaway;
    H2Response marker;
    std::string marker_path;
    int32_t marker_stream = 0;
    double seconds = 0;
  };
  std::vector<Round> rounds;
  size_t bytes_per_round = 0;
  good_->ServedDuring([&](int n) {
    Round round;
    round.marker_path = "/marker/" + std::to_string(n);
    const ResetAttack attack = MakeResetAttack(round.marker_path);
    round.marker_stream = attack.marker_stream;
    bytes_per_round = attack.bytes.size();
    auto started = steady_clock::now();
    {
      std::unique_ptr<H2Client> attacker = RawClient(server_.port());
      if (!attacker->ok()) {
        ADD_FAILURE() << attacker->error();
        return;
      }
      for (const std::string& write : attack.writes) {
        if (!attacker->SendRaw(write, kPatience)) break;  // the server hung up
      }
      attacker->PumpUntil([&] { return attacker->closed(); }, kPatience);
      round.closed = attacker->closed();
      round.goaway = attacker->FirstFrame(NGHTTP2_GOAWAY);
      // The raw client's session saw no request go out, so the marker's
      // answer is read from the frames.
      for (const H2Frame& frame : attacker->frames()) {
        if (frame.stream_id != attack.marker_stream) continue;
        // ":status: 200" is entry 8 of the static table: one octet, first.
        if (frame.type == NGHTTP2_HEADERS) {
          round.marker.status = frame.payload.starts_with('\x88') ? 200 : -1;
        }
        if (frame.type == NGHTTP2_DATA) round.marker.body += frame.payload;
        if ((frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA) &&
            (frame.flags & kEndStream) != 0) {
          round.marker.complete = true;
        }
        if (frame.type == NGHTTP2_RST_STREAM) round.marker.reset = true;
      }
    }
    round.seconds = Seconds(steady_clock::now() - started);
    rounds.push_back(round);
  });
  ASSERT_FALSE(rounds.empty());
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("attack connection " + std::to_string(i));
    const Round& round = rounds[i];
    EXPECT_TRUE(round.closed);
    ASSERT_TRUE(round.goaway.has_value()) << "no GOAWAY";
    EXPECT_NE(round.goaway->error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(round.goaway->last_stream_id, round.marker_stream);
    EXPECT_TRUE(round.marker.complete) << "the marker was not answered";
    EXPECT_EQ(round.marker.status, 200);
    EXPECT_FALSE(round.marker.reset);
    EXPECT_EQ(round.marker.body, round.marker_path);
    EXPECT_EQ(CountTargetsWithPrefix(backend_, round.marker_path), 1u);
  }
  // A stream and its reset in the same read never reach the backend; only a
  // pair split across two reads (of at most 16 KiB) could race to it.
  const size_t splits_possible = rounds.size() * (bytes_per_round / 16384 + kResetWrites + 1);
  const size_t reached = CountTargetsWithPrefix(backend_, "/cancelled");
  EXPECT_LE(reached, splits_possible);
  std::cout << "rapid reset: " << rounds.size() << " attack connections, the first ended in "
            << rounds[0].seconds << " s with GOAWAY code " << rounds[0].goaway->error_code
            << "; " << reached << " cancelled requests reached the backend\n";
  EXPECT_TRUE(FdCountSettlesAt([&] { return ExpectedFds(); }));
  ASSERT_TRUE(good_->Served("after the attack"));
}

// A rapid reset, then the server destroyed and the process ended at once:
// the exit must be clean. Coroutines still queued on an entry lock must die
// with the workers' io_contexts, not at exit after those are freed.
TEST(ResilienceShutdown, ExitRightAfterARapidResetIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          FakeBackend backend(EchoTarget);
          TestServer server(backend.address());
          std::unique_ptr<H2Client> attacker = RawClient(server.port());
          const std::string block = GetBlock("/cancelled");
          std::string burst;
          for (int32_t id = 1; id < 2 * (kResetBurst + kResetsBeyond); id += 2) {
            burst += MakeFrame(NGHTTP2_HEADERS, kEndStream | kEndHeaders, id, block);
            burst += RstFrame(id, NGHTTP2_CANCEL);
          }
          attacker->SendRaw(burst, kPatience);
          attacker->PumpUntil([&] { return attacker->closed(); }, kPatience);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Floods of frames the server must acknowledge, from a client that never
// reads: the server may not queue acknowledgements without bound (nghttp2
// allows 1000 queued), so it has to give up on the connection.
struct AckFloodCase {
  const char* name;
  std::string frame;
};

class ResilienceAckFlood : public ResilienceHostileClient,
                           public ::testing::WithParamInterface<AckFloodCase> {};

TEST_P(ResilienceAckFlood, FloodFromAClientThatNeverReadsEndsTheConnection) {
  constexpr size_t kFramesPerWrite = 10000;
  // Far more acknowledgements than the socket buffers can hold.
  constexpr size_t kMaxFrames = 2000000;
  const AckFloodCase& c = GetParam();
  struct Round {
    size_t frames_sent = 0;
    bool closed = false;
    double seconds = 0;
  };
  std::vector<Round> rounds;
  const long rss_before = ResidentKiB();
  good_->ServedDuring([&](int) {
    Round round;
    auto started = steady_clock::now();
    {
      TlsConnection attacker(server_.port(), H2Tls());
      if (!attacker.ok()) {
        ADD_FAILURE() << attacker.error();
        return;
      }
      const std::string batch = Repeat(c.frame, kFramesPerWrite);
      if (attacker.Send(Preface(), kPatience)) {
        while (round.frames_sent < kMaxFrames && attacker.Send(batch, kPatience)) {
          round.frames_sent += kFramesPerWrite;
        }
      }
      // Only now read what the server sent, to its end.
      std::string received;
      attacker.ReadUntil(received, [](const std::string&) { return false; }, kPatience);
      round.closed = attacker.closed();
    }
    round.seconds = Seconds(steady_clock::now() - started);
    rounds.push_back(round);
  });
  ASSERT_FALSE(rounds.empty());
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("attack connection " + std::to_string(i));
    EXPECT_TRUE(rounds[i].closed);
    EXPECT_LT(rounds[i].frames_sent, kMaxFrames) << "the server took every frame";
  }
  std::cout << c.name << " flood: " << rounds.size()
            << " attack connections, the first closed after " << rounds[0].frames_sent
            << " frames in " << rounds[0].seconds
            << " s; resident memory " << rss_before << " -> " << ResidentKiB() << " KiB\n";
  EXPECT_TRUE(FdCountSettlesAt([&] { return ExpectedFds(); }));
  EXPECT_EQ(backend_.open_connections(), baseline_backend_);
  ASSERT_TRUE(good_->Served("after the flood"));
}

INSTANTIATE_TEST_SUITE_P(
    Resilience, ResilienceAckFlood,
    ::testing::Values(AckFloodCase{"Settings", MakeSettingsFrame({})},
                      AckFloodCase{"SettingsWithValues",
                                   MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535},
                                                      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}})},
                      AckFloodCase{"Ping", PingFrame(0x0102030405060708ull)}),
    [](const auto& info) { return std::string(info.param.name); });

// A header block continued without end: the server ends the connection
// once the block spans more frames than a 1 MiB header list needs in the
// smallest frames (66), long before it could grow large (a few KiB here).
TEST_F(ResilienceHostileClient, ContinuationFloodEndsTheConnection) {
  struct Case {
    const char* name;
    int continuations;
    int writes;
  } cases[] = {
      {"thousands of CONTINUATION frames in a few big writes", 10000, 10},
      {"a hundred small CONTINUATION frames", 100, 1},
  };
  const std::string headers = MakeFrame(NGHTTP2_HEADERS, kEndStream, 1, GetBlock("/continued"));
  const std::string continuation = MakeFrame(NGHTTP2_CONTINUATION, 0, 1, PadField(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string burst = Repeat(continuation, static_cast<size_t>(c.continuations / c.writes));
    struct Round {
      bool closed = false;
      std::optional<H2Frame> goaway;
      bool answered = false;
    };
    std::vector<Round> rounds;
    good_->ServedDuring([&](int) {
      Round round;
      std::unique_ptr<H2Client> attacker = RawClient(server_.port());
      if (!attacker->ok()) {
        ADD_FAILURE() << attacker->error();
        return;
      }
      if (attacker->SendRaw(headers, kPatience)) {
        for (int w = 0; w < c.writes; ++w) {
          if (!attacker->SendRaw(burst, kPatience)) break;  // the server hung up
        }
      }
      attacker->PumpUntil([&] { return attacker->closed(); }, kPatience);
      round.closed = attacker->closed();
      round.goaway = attacker->FirstFrame(NGHTTP2_GOAWAY);
      round.answered = attacker->FirstFrame(NGHTTP2_HEADERS).has_value();
      rounds.push_back(round);
    });
    ASSERT_FALSE(rounds.empty());
    for (size_t i = 0; i < rounds.size(); ++i) {
      SCOPED_TRACE("attack connection " + std::to_string(i));
      EXPECT_TRUE(rounds[i].closed);
      if (rounds[i].goaway) {
        EXPECT_NE(rounds[i].goaway->error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
      }
      EXPECT_FALSE(rounds[i].answered);
    }
    EXPECT_EQ(CountTargetsWithPrefix(backend_, "/continued"), 0u);
    EXPECT_TRUE(FdCountSettlesAt([&] { return ExpectedFds(); }));
    EXPECT_EQ(backend_.open_connections(), baseline_backend_);
    ASSERT_TRUE(good_->Served("after the flood"));
  }
}

// Request bodies that do not match their content-length.
struct MismatchCase {
  const char* name;
  std::string declared;
  size_t sent;
};
const MismatchCase kMismatches[] = {
    {"one DATA frame beyond the declared length", "5", 10},
    {"declared empty, one byte sent", "0", 1},
    {"the second DATA frame crosses the declared length", "16384", 20000},
    {"many frames beyond the declared length", "1000", 256 * 1024},
    {"shorter than declared", "10", 5},
};

std::string MismatchPath(size_t i) { return "/mismatch/" + std::to_string(i); }

// A body that does not match its content-length makes the request
// malformed: that stream is reset, the request never reaches the backend,
// not even a piece of it, and the connection serves on.
TEST_F(ResilienceHostileClient, BodyNotMatchingContentLengthIsResetAndNeverForwarded) {
  H2Client offender(server_.port());
  ASSERT_TRUE(offender.ok()) << offender.error();
  for (size_t i = 0; i < std::size(kMismatches); ++i) {
    const MismatchCase& c = kMismatches[i];
    SCOPED_TRACE(c.name);
    int32_t id = offender.Submit(
        RequestFields("POST", MismatchPath(i), {{"content-length", c.declared}}),
        std::string(c.sent, 'b'));
    ASSERT_GT(id, 0);
    H2Response r = offender.Wait(id, kPatience);
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(r.reset_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(r.status, 0);
    const std::string after = "/after/" + std::to_string(i);
    H2Response next = offender.Wait(offender.Get(after), kPatience);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, after);
    ASSERT_TRUE(good_->Served("next to the offender"));
  }
  EXPECT_FALSE(offender.closed());
  EXPECT_FALSE(offender.FirstFrame(NGHTTP2_GOAWAY).has_value());
  for (const RecordedRequest& r : backend_.requests()) {
    EXPECT_FALSE(r.target.starts_with("/mismatch/")) << "forwarded:\n" << r.raw;
  }
}

// A flood of connections that never complete a TLS handshake, or complete
// it and vanish: the server shrugs them off and frees all of them.
TEST_F(ResilienceHostileClient, HandshakeGarbageFloodIsShruggedOff) {
  constexpr int kConnections = 200;
  constexpr int kThreads = 4;
  auto garbage = [](int i) -> std::string {
    std::mt19937 random(static_cast<unsigned>(i));
    std::uniform_int_distribution<int> byte(0, 255);
    auto noise = [&](size_t n) {
      std::string out(n, '\0');
      for (char& c : out) c = static_cast<char>(byte(random));
      return out;
    };
    switch (i % 5) {
      case 0: return noise(64 + static_cast<size_t>(i % 7) * 64);  // anything at all
      case 1: {  // a handshake record full of noise
        std::string body = noise(200);
        return "\x16\x03\x01\x00\xc8"s + body;
      }
      case 2: return "\x16\x03\x01\x40\x00"s + noise(1000);  // a record cut short
      case 3: return "";                                     // nothing at all
      default: return "GET / HTTP/1.1\r\n" + noise(100);     // plain text, then noise
    }
  };
  std::atomic<int> connected{0};
  std::atomic<int> handshakes{0};
  good_->ServedDuring([&](int round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kConnections; i += kThreads) {
          const int seed = round * kConnections + i;
          if (seed % 10 == 9) {
            // A complete handshake, then gone without a word of HTTP/2.
            TlsConnection conn(server_.port(), H2Tls());
            if (conn.ok()) ++handshakes;
            continue;
          }
          // Connect, send, close at once.
          RawExchange e = RawTcpExchange(server_.port(), garbage(seed), 0ms);
          if (e.connected) ++connected;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  });
  EXPECT_GT(connected.load(), 0);
  EXPECT_GT(handshakes.load(), 0);
  EXPECT_TRUE(FdCountSettlesAt([&] { return ExpectedFds(); }));
  EXPECT_EQ(backend_.open_connections(), baseline_backend_);
  ASSERT_TRUE(good_->Served("after the flood"));
}

// ---- Failing handlers ---------------------------------------------------------------

// A handler that throws (memory ran out, say) still ends its stream, with
// 500; one that would answer in the frame that ends the request leaves it to
// the handler instead, since nothing may unwind through nghttp2. The
// connection serves on either way.
TEST(ResilienceHandlerFailure, AFailedRequestIsAnswered500AndTheConnectionServesOn) {
  TempDir dir;
  ASSERT_EQ(WriteTestCertificate(dir.path()), "");
  platform::ServerOptions options;
  options.listen = "127.0.0.1:0";
  options.cert_file = dir.Join(kCertFileName);
  options.key_file = dir.Join(kKeyFileName);
  options.workers = 1;
  auto handler = [](platform::Request& request,
                    platform::Response& response) -> boost::asio::awaitable<void> {
    if (request.Path == "/fails") throw std::bad_alloc();
    response.WriteHeader(200);
    response.Write("handled " + request.Path);
    co_return;
  };
  auto immediate = [](platform::Request& request, platform::Response& response) {
    if (request.Path == "/fails-at-once") throw std::bad_alloc();
    if (request.Path != "/at-once") return false;
    response.WriteHeader(200);
    response.Write(std::string_view("answered at once"));
    return true;
  };
  auto [server, error] = platform::Server::Start(options, handler, immediate);
  ASSERT_TRUE(server) << error;

  H2Client client(server->LocalEndpoint().port());
  ASSERT_TRUE(client.ok()) << client.error();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/fails", 500, ""},
      {"/fails-at-once", 200, "handled /fails-at-once"},
      {"/at-once", 200, "answered at once"},
      {"/other", 200, "handled /other"},
      {"/fails", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    H2Response r = client.Wait(client.Get(c.path), kPatience);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_FALSE(client.closed());
  server->Stop();
}

// ---- Large request bodies ---------------------------------------------------------

// A large upload reaches the backend byte for byte, and its answer comes
// back. The server holds the body whole, so this is also a memory test.
TEST(ResilienceLargeBody, UploadReachesTheBackendByteForByte) {
  const size_t size = EnvSize("TORVEL_TEST_BODY_MIB", 64) << 20;
  std::mutex mu;
  size_t received_size = 0;
  std::string received_digest;
  // The digest is taken in the script, from the backend's own record.
  FakeBackend backend([&](const RecordedRequest& r) {
    if (r.target != "/upload") return EchoTarget(r);
    std::string digest = Sha256Hex(r.body);
    std::lock_guard lock(mu);
    received_size = r.body.size();
    received_digest = digest;
    return FakeBackend::Respond(200, std::to_string(r.body.size()) + " " + digest);
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  std::string body = Pattern(size, 7);
  const std::string digest = Sha256Hex(body);
  auto started = steady_clock::now();
  int32_t id = client.Submit(
      RequestFields("POST", "/upload", {{"content-length", std::to_string(size)}}),
      std::move(body));
  ASSERT_GT(id, 0);
  H2Response r = client.Wait(id, kLongPatience);
  const double seconds = Seconds(steady_clock::now() - started);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(size) + " " + digest);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received_size, size);
    EXPECT_EQ(received_digest, digest);
  }
  std::cout << "upload of " << (size >> 20) << " MiB answered in " << seconds << " s\n";
  // The connection serves on.
  H2Response next = client.Wait(client.Get("/next"), kPatience);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "/next");
}

// A stream answered before its body is in (here the backend cannot be
// reached: 500 at once) may go on sending. What it sends then is wanted by
// nobody and must not pile up while the stream stays open.
TEST(ResilienceLargeBody, BodyArrivingAfterTheAnswerIsNotKept) {
  const size_t size = EnvSize("TORVEL_TEST_BODY_MIB", 64) << 20;
  TestServer server("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(server.ok()) << server.error();
  StdoutCapture out;  // the dial failure's line
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();

  std::string body(size, 'u');
  const long before = ResidentKiB();
  int32_t id = client.SubmitOpen(RequestFields("POST", "/upload"), std::move(body));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(client.PumpUntil(
      [&] { return client.Response(id).status != 0 && client.BodyUnsent(id) == 0; },
      kLongPatience));
  EXPECT_EQ(client.Response(id).status, 500);
  // A request sent behind the last of the data is answered only once the
  // server has taken all of that in.
  H2Response next = client.Wait(client.Get("/after"), kPatience);
  EXPECT_EQ(next.status, 500);
  const long grown = ResidentKiB() - before;
  std::cout << "resident memory grew by " << grown / 1024 << " MiB while " << (size >> 20)
            << " MiB arrived after the answer\n";
  if (kResidentMemoryTellsWhatIsHeld) {
    EXPECT_LT(grown, static_cast<long>(size >> 10) / 4);
  }
}

// ---- Many connections -------------------------------------------------------------

// Many connections open at once, each with a request: all are answered, and
// once they are gone and their backend entries have expired, the process
// holds exactly the descriptors it held before.
TEST(ResilienceScale, ManyConcurrentConnectionsAreServedThenFreed) {
  const int connections = static_cast<int>(EnvSize("TORVEL_TEST_CONNECTIONS", 300));
  constexpr int kThreads = 4;
  // Per connection: the client's socket, the server's, the server's backend
  // socket and the fake backend's.
  const rlim_t needed = static_cast<rlim_t>(4 * connections + 256);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed) {
    GTEST_SKIP() << connections << " connections need " << needed
                 << " descriptors; raise `ulimit -n`";
  }

  FakeBackend backend(EchoTarget);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  WellBehavedClient good(server.port());
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_TRUE(good.Served("before the crowd"));
  ASSERT_TRUE(backend.WaitForOpenConnections(1, kPatience));
  const int baseline = OpenFdCount();

  std::latch all_answered(kThreads);
  std::latch release(1);
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto started = steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<H2Client>> clients;
      std::vector<std::pair<int32_t, std::string>> streams;
      for (int i = t; i < connections; i += kThreads) {
        auto client = std::make_unique<H2Client>(server.port());
        const std::string path = "/conn/" + std::to_string(i);
        streams.emplace_back(client->ok() ? client->Get(path) : -1, path);
        clients.push_back(std::move(client));
      }
      for (size_t k = 0; k < clients.size(); ++k) {
        auto& [id, path] = streams[k];
        H2Response r = id > 0 ? clients[k]->Wait(id, kLongPatience) : H2Response{};
        if (r.complete && r.status == 200 && r.body == path) {
          ++answered;
        } else {
          std::lock_guard lock(mu);
          faults.push_back(path + ": " + (clients[k]->ok() ? "" : clients[k]->error()) +
                           " status " + std::to_string(r.status) + ", complete " +
                           std::to_string(r.complete));
        }
      }
      all_answered.count_down();
      release.wait();
    });
  }
  all_answered.wait();
  const double seconds = Seconds(steady_clock::now() - started);
  // Every connection is still open: its two ends, and two for each backend
  // connection (one per client entry, unless a slow run let early entries
  // expire already).
  const int backend_open = backend.open_connections();
  const int open_fds = OpenFdCount();
  EXPECT_TRUE(FdCountSettlesAt(
      [&] { return baseline + 2 * connections + 2 * (backend.open_connections() - 1); }));
  release.count_down();
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(answered.load(), connections);
  for (size_t i = 0; i < faults.size() && i < 10; ++i) ADD_FAILURE() << faults[i];
  EXPECT_LE(backend_open, connections + 1);
  std::cout << connections << " connections answered in " << seconds << " s; descriptors "
            << baseline << " -> " << open_fds << " with " << backend_open
            << " backend connections\n";

  // The server's ends of the client connections close at once; the backend
  // connections stay until their entries expire. The well-behaved client
  // keeps its own entry alive meanwhile.
  const auto deadline = steady_clock::now() + kSweepPatience;
  while ((backend.open_connections() != 1 || OpenFdCount() != baseline) &&
         steady_clock::now() < deadline) {
    ASSERT_TRUE(good.Served("while the crowd's entries expire"));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(backend.open_connections(), 1);
  EXPECT_EQ(server.front()->registry().Size(), 1u);
  EXPECT_TRUE(FdCountSettlesAt([&] { return baseline; }, 1s));
  std::cout << "descriptors back to " << OpenFdCount() << " after "
            << Seconds(steady_clock::now() - started) << " s\n";
  ASSERT_TRUE(good.Served("after the crowd"));
}

// ---- Backend faults ----------------------------------------------------------------

// A backend answering each target with what the test scripted for it, and
// with an echo of the target for the rest.
class ResilienceBackendFault : public ::testing::Test {
 protected:
  ResilienceBackendFault()
      : backend_([this](const RecordedRequest& r) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(r.target);
          return it != answers_.end() ? it->second : fallback_(r);
        }),
        server_(backend_.address()) {}

  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  void Answer(const std::string& target, Action action) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(action);
  }

  // A clean failure: a complete answer with the given status, our name and
  // no body.
  static void ExpectCleanFailure(const H2Response& r, int status) {
    EXPECT_TRUE(r.complete) << "no complete answer";
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("server"), "Torvel");
  }

  static void ExpectEcho(const H2Response& r, std::string_view path) {
    EXPECT_TRUE(r.complete) << "no complete answer for " << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, path);
  }

  // For targets without an answer of their own.
  void Fallback(Script script) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(script);
  }

  std::mutex mu_;
  std::map<std::string, Action> answers_;
  Script fallback_ = EchoTarget;
  FakeBackend backend_;
  TestServer server_;
};

// A backend that is down answers 500 at once; the same client connection
// gets 200s again as soon as it is back.
TEST_F(ResilienceBackendFault, RefusedConnectionsThenBackAgain) {
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectEcho(client.Wait(client.Get("/before"), kPatience), "/before");

  backend_.Stop();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectCleanFailure(client.Wait(client.Get("/down/" + std::to_string(i)), kPatience), 500);
  }
  ASSERT_TRUE(backend_.Restart());
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/up/" + std::to_string(i);
    ExpectEcho(client.Wait(client.Get(path), kPatience), path);
  }
  EXPECT_FALSE(client.closed());
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/down/"), 0u);
}

// Answers that break off or make no sense: a clean 500 each time, and the
// same client connection's next request is answered properly.
TEST_F(ResilienceBackendFault, BrokenAnswersGetACleanFailure) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(byte(random));
  std::string noise_without_lf = noise;
  std::ranges::replace(noise_without_lf, '\n', '.');
  struct Case {
    const char* name;
    Action action;
    int status;
  } cases[] = {
      {"reset in the middle of the status line", Action{"HTTP/1.1 20", 0ms, Action::Then::kReset},
       500},
      {"reset in the middle of the head",
       Action{"HTTP/1.1 200 OK\r\nContent-Type: te", 0ms, Action::Then::kReset}, 500},
      {"reset in the middle of the body",
       Action{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'), 0ms,
              Action::Then::kReset},
       500},
      {"reset in the middle of a chunk",
       Action{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(40, 'x'),
              0ms, Action::Then::kReset},
       500},
      {"reset after the first MiB of a large body",
       Action{"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(1 << 20, 'x'),
              0ms, Action::Then::kReset},
       500},
      {"binary noise, then close", Action{noise_without_lf, 0ms, Action::Then::kClose}, 500},
      {"binary noise with line breaks, kept open", Action{noise + "\r\n\r\n"}, 500},
      {"a status line, then noise", Action{"HTTP/1.1 200 OK\r\n" + noise + "\r\n\r\n"}, 500},
  };
  Answer("/after", FakeBackend::Respond(200, "fine"));
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/broken", c.action);
    ExpectCleanFailure(client.Wait(client.Get("/broken"), kPatience), c.status);
    H2Response after = client.Wait(client.Get("/after"), kPatience);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "fine");
  }
  EXPECT_FALSE(client.closed());
}

// A head of 1 MiB made of many small header fields, e.g. a backend gone
// wild with cookies or debugging fields.
std::string MegabyteHead(int fields) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
  for (int i = 0; i < fields; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": value-" + std::to_string(i) +
            "-abcdefghijklmnopqrstuvwxyz\r\n";
  }
  return head + "\r\nbody";
}

// The answer is relayed whole, or its stream is refused cleanly with a
// reset (a header block above 64 KiB is more than clients accept); either
// way nothing partial reaches the client, nothing hangs, and the server, the
// connection and its backend entry serve on.
TEST_F(ResilienceBackendFault, MegabyteHeadIsRelayedOrRefusedCleanly) {
  constexpr int kFields = 20000;
  const std::string head = MegabyteHead(kFields);
  ASSERT_GE(head.size(), 1u << 20);
  Answer("/big-head", Action{head});
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  const int32_t id = client.Get("/big-head");
  H2Response r = client.Wait(id, kPatience);
  ASSERT_TRUE(r.complete || r.reset) << "the stream was left hanging";
  if (r.complete) {
    std::cout << "a head of " << head.size() << " bytes was relayed\n";
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body");
    int fillers = 0;
    for (const auto& [name, value] : r.headers) fillers += name.starts_with("x-filler-") ? 1 : 0;
    EXPECT_EQ(fillers, kFields);
    EXPECT_EQ(r.Header("x-filler-12345"), "value-12345-abcdefghijklmnopqrstuvwxyz");
  } else {
    std::cout << "a head of " << head.size() << " bytes was refused with RST_STREAM code "
              << r.reset_code << "\n";
    EXPECT_EQ(r.reset_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    for (const H2Frame& frame : client.frames()) {
      EXPECT_FALSE(frame.stream_id == id && (frame.type == NGHTTP2_HEADERS ||
                                             frame.type == NGHTTP2_CONTINUATION ||
                                             frame.type == NGHTTP2_DATA))
          << "a frame of the refused answer was sent: type " << int{frame.type};
    }
  }
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/big-head"), 1u);
  ExpectEcho(client.Wait(client.Get("/after"), kPatience), "/after");
  EXPECT_FALSE(client.closed());
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_GOAWAY).has_value());
  H2Client other(server_.port());
  ASSERT_TRUE(other.ok()) << other.error();
  ExpectEcho(other.Wait(other.Get("/other"), kPatience), "/other");
}

// A backend that never answers: the client gives up by resetting its stream
// (or closing its connection), and the backend connection is dropped with
// it, descriptors and all.
TEST_F(ResilienceBackendFault, SilentBackendIsDroppedWithItsClient) {
  Answer("/hang", Action{"", 0ms, Action::Then::kHang});
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ExpectEcho(client.Wait(client.Get("/before"), kPatience), "/before");
  ASSERT_TRUE(backend_.WaitForOpenConnections(1, kPatience));
  const int baseline = OpenFdCount();

  // Reset.
  int32_t hang = client.Get("/hang");
  ASSERT_TRUE(client.PumpUntil([&] { return backend_.requests().size() == 2; }, kPatience));
  client.PumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(client.Response(hang).complete) << "the silent backend was answered for";
  client.ResetStream(hang, NGHTTP2_CANCEL);
  client.PumpUntil([&] { return backend_.open_connections() == 0; }, kPatience);
  EXPECT_EQ(backend_.open_connections(), 0);
  EXPECT_TRUE(FdCountSettlesAt([&] { return baseline - 2; }));
  ExpectEcho(client.Wait(client.Get("/after-reset"), kPatience), "/after-reset");
  EXPECT_TRUE(FdCountSettlesAt([&] { return baseline; }));

  // Close.
  {
    H2Client quitter(server_.port());
    ASSERT_TRUE(quitter.ok()) << quitter.error();
    quitter.Get("/hang");
    ASSERT_TRUE(quitter.PumpUntil([&] { return backend_.requests().size() == 4; }, kPatience));
    EXPECT_EQ(backend_.open_connections(), 2);
  }
  EXPECT_TRUE(backend_.WaitForOpenConnections(1, kPatience));
  EXPECT_TRUE(FdCountSettlesAt([&] { return baseline; }));
  ExpectEcho(client.Wait(client.Get("/after-close"), kPatience), "/after-close");
}

// A backend that drops every connection left idle for about a second:
// round after round, several clients' next requests go over new
// connections and succeed.
TEST_F(ResilienceBackendFault, IdleConnectionsClosedBetweenRoundsAreRedialled) {
  constexpr int kClients = 3;
  constexpr int kRounds = 3;
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<H2Client>(server_.port()));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error();
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::pair<int32_t, std::string>> ids;
      for (int s = 0; s < kStreams; ++s) {
        std::string path = "/r" + std::to_string(round) + "/c" + std::to_string(c) + "/s" +
                           std::to_string(s);
        ids.emplace_back(clients[c]->Get(path), path);
      }
      for (auto& [id, path] : ids) ExpectEcho(clients[c]->Wait(id, kPatience), path);
    }
    EXPECT_EQ(backend_.open_connections(), kClients);
    EXPECT_EQ(backend_.connections_accepted(), kClients * (round + 1));
    // A second of quiet, then the backend drops the idle connections.
    std::this_thread::sleep_for(1s);
    int closed = 0;
    const auto deadline = steady_clock::now() + kPatience;
    while (closed < kClients && steady_clock::now() < deadline) {
      closed += backend_.CloseIdleConnections();
      if (closed < kClients) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(closed, kClients);
    ASSERT_TRUE(backend_.WaitForOpenConnections(0, kPatience));
    std::this_thread::sleep_for(100ms);  // the FINs reach the server
  }
  for (auto& client : clients) EXPECT_FALSE(client->closed());
}

// The backend restarts while several clients have streams in flight: every
// stream gets an answer (200, or a clean 500/502), none hangs, and
// afterwards everything succeeds. Until the restart the backend sits on
// each request, so every client has one exchange open at the backend and
// the rest of its streams queued behind it when the backend goes.
TEST_F(ResilienceBackendFault, RestartUnderLoadLeavesNoStreamHanging) {
  constexpr int kClients = 4;
  constexpr int kStreams = 8;
  struct Sitting {
    std::atomic<bool> restarted{false};
    std::atomic<int> requests{0};  // requests the backend sits on
  };
  auto sitting = std::make_shared<Sitting>();
  Fallback([sitting](const RecordedRequest& r) {
    if (sitting->restarted) return EchoTarget(r);
    ++sitting->requests;
    return Action{"", 0ms, Action::Then::kHang};
  });
  struct Outcome {
    int ok = 0, failed = 0;
    std::vector<std::string> faults;
  };
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<H2Client>(server_.port()));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error();
  }
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      H2Client& client = *clients[c];
      Outcome& out = outcomes[c];
      std::vector<std::pair<int32_t, std::string>> ids;
      for (int s = 0; s < kStreams; ++s) {
        std::string path = "/load/c" + std::to_string(c) + "/s" + std::to_string(s);
        ids.emplace_back(client.Get(path), path);
      }
      for (auto& [id, path] : ids) {
        H2Response r = client.Wait(id, kPatience);
        if (r.complete && r.status == 200 && r.body == path) {
          ++out.ok;
        } else if (r.complete && (r.status == 500 || r.status == 502) && r.body.empty()) {
          ++out.failed;
        } else {
          out.faults.push_back(path + ": status " + std::to_string(r.status) + ", complete " +
                               std::to_string(r.complete) + ", reset " + std::to_string(r.reset));
        }
      }
    });
  }
  // One exchange per client at the backend, the rest waiting in the server.
  const auto deadline = steady_clock::now() + kPatience;
  while (sitting->requests < kClients && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sitting->requests.load(), kClients);
  sitting->restarted = true;
  ASSERT_TRUE(backend_.Restart());
  for (std::thread& t : threads) t.join();

  int ok = 0, failed = 0;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    for (const std::string& fault : outcomes[c].faults) ADD_FAILURE() << fault;
    EXPECT_EQ(outcomes[c].ok + outcomes[c].failed, kStreams);
    // At least the exchange the backend sat on failed.
    EXPECT_GE(outcomes[c].failed, 1);
    ok += outcomes[c].ok;
    failed += outcomes[c].failed;
  }
  std::cout << "restart under load: " << ok << " answered, " << failed << " failed cleanly\n";

  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    std::vector<std::pair<int32_t, std::string>> ids;
    for (int s = 0; s < kStreams; ++s) {
      std::string path = "/again/c" + std::to_string(c) + "/s" + std::to_string(s);
      ids.emplace_back(clients[c]->Get(path), path);
    }
    for (auto& [id, path] : ids) ExpectEcho(clients[c]->Wait(id, kPatience), path);
    EXPECT_FALSE(clients[c]->closed());
  }
}

// ---- The cache under faults --------------------------------------------------------

// Where the cache keeps the body for the decoded request path `path`.
std::string CacheFileFor(std::string_view cache_root, std::string_view path) {
  std::string hex = Md5Hex(path);
  return std::string(cache_root) + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" +
         hex.substr(4);
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return out.good();
}

// Regular files below `dir`, relative to it.
std::vector<std::string> RegularFilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).string());
  }
  std::ranges::sort(files);
  return files;
}

// A tmpfs mounted over a directory for the scope; needs the privilege to
// mount, which ok() reports.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, std::string options) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Makes the mount read-only in place.
  bool MakeReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Whether a file can be created in `dir` right now.
bool CanWriteIn(const std::string& dir) {
  const std::string probe = dir + "/.write-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// Backend answers for "/static/<name>": bodies by name, 200.
class ResilienceCache : public ::testing::Test {
 protected:
  ResilienceCache()
      : backend_([this](const RecordedRequest& r) {
          std::lock_guard lock(mu_);
          auto it = bodies_.find(r.target);
          return FakeBackend::Respond(200,
                                      it != bodies_.end() ? it->second : "backend " + r.target);
        }),
        server_(backend_.address()) {}

  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  const std::string& cache_root() const { return server_.settings().CacheRoot; }

  void Body(const std::string& target, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[target] = std::move(body);
  }

  // The backend's answer, relayed: no cache key, a trace id.
  static void ExpectForwarded(const H2Response& r, std::string_view body) {
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes, expected "
                                << body.size();
    EXPECT_TRUE(r.Header("trace-id").has_value());
    EXPECT_FALSE(r.Header("cache-key").has_value());
  }

  // Answered from the cache: a cache key, no trace id, the whole body.
  static void ExpectFromCache(const H2Response& r, std::string_view body) {
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes, expected "
                                << body.size();
    EXPECT_TRUE(r.Header("cache-key").has_value());
    EXPECT_FALSE(r.Header("trace-id").has_value());
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  FakeBackend backend_;
  TestServer server_;
};

// A cache directory that cannot be written: what is already there is still
// served; new answers are forwarded every time, unchanged, and nothing is
// written.
enum class ReadOnlyBy { kPermissions, kReadOnlyMount };

class ResilienceReadOnlyCache : public ResilienceCache,
                                public ::testing::WithParamInterface<ReadOnlyBy> {};

TEST_P(ResilienceReadOnlyCache, ExistingEntriesServedNewAnswersForwarded) {
  std::unique_ptr<TmpfsMount> mount;
  if (GetParam() == ReadOnlyBy::kReadOnlyMount) {
    mount = std::make_unique<TmpfsMount>(cache_root(), "size=1m");
    if (!mount->ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount->error();
  }
  ASSERT_TRUE(WriteWholeFile(CacheFileFor(cache_root(), "/static/kept.css"), "kept body"));
  if (GetParam() == ReadOnlyBy::kReadOnlyMount) {
    ASSERT_TRUE(mount->MakeReadOnly()) << std::strerror(errno);
  } else {
    for (auto& entry : fs::recursive_directory_iterator(cache_root())) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0555);
    }
    ::chmod(cache_root().c_str(), 0555);
  }
  if (CanWriteIn(cache_root())) {
    GTEST_SKIP() << "the cache directory stays writable (running as root?)";
  }
  const std::vector<std::string> files_before = RegularFilesUnder(cache_root());

  Body("/static/new.js", "console.log('new');");
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectFromCache(client.Wait(client.Get("/static/kept.css"), kPatience), "kept body");
    ExpectForwarded(client.Wait(client.Get("/static/new.js"), kPatience), "console.log('new');");
  }
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/static/new.js"), 3u);
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/static/kept.css"), 0u);
  EXPECT_EQ(RegularFilesUnder(cache_root()), files_before);
  EXPECT_FALSE(client.closed());
}

INSTANTIATE_TEST_SUITE_P(Resilience, ResilienceReadOnlyCache,
                         ::testing::Values(ReadOnlyBy::kPermissions, ReadOnlyBy::kReadOnlyMount),
                         [](const auto& info) {
                           return info.param == ReadOnlyBy::kPermissions ? "Permissions"
                                                                         : "ReadOnlyMount";
                         });

// A full file system under the cache: a body larger than the free space is
// answered from the backend, whole, every time, and never stored truncated;
// bodies that fit are still cached; once nothing fits, answers are still
// forwarded whole and what was cached before stays intact.
TEST_F(ResilienceCache, FullFileSystemNeverYieldsAPartialFile) {
  TmpfsMount mount(cache_root(), "size=64k");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.error();
  const std::string big = Pattern(256 * 1024, 3);
  const std::string small = Pattern(1000, 4);
  const std::string later = Pattern(1000, 5);
  Body("/static/big.bin", big);
  Body("/static/small.css", small);
  Body("/static/later.css", later);
  H2Client client(server_.port());
  ASSERT_TRUE(client.ok()) << client.error();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("big, round " + std::to_string(i));
    ExpectForwarded(client.Wait(client.Get("/static/big.bin"), kPatience), big);
    EXPECT_TRUE(RegularFilesUnder(cache_root()).empty()) << "a partial or temporary file stayed";
  }
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/static/big.bin"), 3u);

  // What fits is still cached.
  ExpectForwarded(client.Wait(client.Get("/static/small.css"), kPatience), small);
  ExpectFromCache(client.Wait(client.Get("/static/small.css"), kPatience), small);

  // Fill the file system to the last block.
  {
    std::ofstream filler(cache_root() + "/filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      filler.flush();
    }
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("on a full file system, round " + std::to_string(i));
    ExpectForwarded(client.Wait(client.Get("/static/later.css"), kPatience), later);
    ExpectForwarded(client.Wait(client.Get("/static/big.bin"), kPatience), big);
    ExpectFromCache(client.Wait(client.Get("/static/small.css"), kPatience), small);
  }
  EXPECT_EQ(CountTargetsWithPrefix(backend_, "/static/later.css"), 2u);
  const std::string small_file = CacheFileFor(cache_root(), "/static/small.css");
  std::vector<std::string> want = {"filler", fs::relative(small_file, cache_root()).string()};
  std::ranges::sort(want);
  EXPECT_EQ(RegularFilesUnder(cache_root()), want);
  EXPECT_TRUE(ReadFile(small_file) == small);
  EXPECT_FALSE(client.closed());
}

}  // namespace
}  // namespace testing_support
