// HTTP/2 conformance: what the server does on the wire, held case by case
// against RFC 9113 (HTTP/2, which obsoletes RFC 7540) and RFC 7541 (HPACK),
// in the manner of an external conformance suite. Most cases drive a
// connection entirely by hand: frames are built octet by octet, header blocks
// are encoded here as plain literals, and what the server sends back is
// recorded as it came off the wire and decoded with an HPACK decoder of the
// test's own. The server runs in-process in front of a scripted backend.
//
// Where the RFC allows a stream error or a connection error, either passes.
// A connection error must come as a GOAWAY carrying the error code, after
// which the server closes the connection.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/server_fixture.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::milliseconds;

// Bound for things that must happen; generous, since the suite may share two
// cores with another suite.
constexpr milliseconds kPatience = 20s;
// How long "nothing more arrives" is watched for.
constexpr milliseconds kQuiet = 500ms;

// What the server advertises.
constexpr uint32_t kServerMaxFrameSize = 1048576;
constexpr int kServerMaxConcurrentStreams = 250;

constexpr uint32_t kMaxWindow = 0x7fffffff;

constexpr uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;
constexpr uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr uint8_t kAck = NGHTTP2_FLAG_ACK;
constexpr uint8_t kPadded = NGHTTP2_FLAG_PADDED;
constexpr uint8_t kPriorityFlag = NGHTTP2_FLAG_PRIORITY;

using Settings = std::vector<std::pair<uint16_t, uint32_t>>;

// Table cases print as their names.
template <typename Case>
  requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
  }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// ---- Octets ----------------------------------------------------------------------------------

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// HPACK integer with an N-bit prefix (RFC 7541 section 5.1).
void AppendHpackInt(std::string& out, uint8_t first_bits, int prefix_bits, size_t value) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first_bits | value));
    return;
  }
  out.push_back(static_cast<char>(first_bits | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

size_t HpackIntLength(size_t value) {
  std::string out;
  AppendHpackInt(out, 0, 7, value);
  return out.size();
}

// Every field as a literal without indexing with a new name, no Huffman
// coding: the block reads the same whatever the decoder's dynamic table
// holds and leaves that table as it was, so blocks may be sent, refused or
// dropped in any order.
std::string Block(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back('\0');
    AppendHpackInt(out, 0, 7, name.size());
    out += name;
    AppendHpackInt(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

Fields Req(std::string method, std::string path, const Fields& extra = {}) {
  Fields fields = {{":method", std::move(method)},
                   {":scheme", "https"},
                   {":authority", "localhost"},
                   {":path", std::move(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// A GET for `path` whose Block() is exactly `size` octets: the pseudo-header
// fields, then filler fields with values of at most 65000 octets.
Fields FieldsOfBlockSize(const std::string& path, size_t size) {
  Fields fields = Req("GET", path);
  size_t used = Block(fields).size();
  constexpr size_t kPiece = 65000;
  for (int n = 0;; ++n) {
    std::string name = "x-fill-" + std::to_string(100 + n);
    const size_t fixed = 1 + HpackIntLength(name.size()) + name.size();
    const size_t left = size - used;
    // The last field takes exactly what is left, when a value length fits.
    for (size_t length_octets = 1; length_octets <= 4; ++length_octets) {
      if (left < fixed + length_octets) break;
      size_t value = left - fixed - length_octets;
      if (value <= kPiece && HpackIntLength(value) == length_octets) {
        fields.emplace_back(name, std::string(value, 'f'));
        return fields;
      }
    }
    // Otherwise a full piece, or half of what is left near the end.
    size_t value = left > 2 * kPiece ? kPiece : left / 2;
    fields.emplace_back(name, std::string(value, 'f'));
    used += fixed + HpackIntLength(value) + value;
  }
}

// ---- Frames ----------------------------------------------------------------------------------

std::string Headers(int32_t stream, const Fields& fields,
                    uint8_t flags = kEndHeaders | kEndStream) {
  return MakeFrame(NGHTTP2_HEADERS, flags, stream, Block(fields));
}

// GET <path>, ending the stream.
std::string GetFrame(int32_t stream, const std::string& path) {
  return Headers(stream, Req("GET", path));
}

// The HEADERS of a POST to <path>, leaving the stream open for DATA.
std::string PostHead(int32_t stream, const std::string& path,
                     std::optional<size_t> content_length = std::nullopt) {
  Fields extra;
  if (content_length) extra.emplace_back("content-length", std::to_string(*content_length));
  return Headers(stream, Req("POST", path, extra), kEndHeaders);
}

std::string Data(int32_t stream, std::string_view payload, uint8_t flags = 0) {
  return MakeFrame(NGHTTP2_DATA, flags, stream, payload);
}

// A padded payload: pad length, content, `pad` zero octets.
std::string Padded(std::string_view content, uint8_t pad) {
  return std::string(1, static_cast<char>(pad)) + std::string(content) + std::string(pad, '\0');
}

std::string Continuation(int32_t stream, std::string_view block, uint8_t flags = 0) {
  return MakeFrame(NGHTTP2_CONTINUATION, flags, stream, block);
}

std::string PriorityFields(uint32_t dependency, uint8_t weight, bool exclusive = false) {
  return U32(dependency | (exclusive ? 0x80000000u : 0u)) +
         std::string(1, static_cast<char>(weight));
}

std::string Priority(int32_t stream, uint32_t dependency, uint8_t weight = 15) {
  return MakeFrame(NGHTTP2_PRIORITY, 0, stream, PriorityFields(dependency, weight));
}

std::string Rst(int32_t stream, uint32_t code) {
  return MakeFrame(NGHTTP2_RST_STREAM, 0, stream, U32(code));
}

std::string WindowUpdate(int32_t stream, uint32_t increment) {
  return MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, stream, U32(increment));
}

std::string Ping(std::string_view payload, uint8_t flags = 0) {
  return MakeFrame(NGHTTP2_PING, flags, 0, payload);
}

std::string Goaway(int32_t last_stream, uint32_t code) {
  return MakeFrame(NGHTTP2_GOAWAY, 0, 0, U32(static_cast<uint32_t>(last_stream)) + U32(code));
}

std::string SettingsAck() { return MakeFrame(NGHTTP2_SETTINGS, kAck, 0, ""); }

// `frame` with the reserved bit of its stream identifier set.
std::string WithReservedBit(std::string frame) {
  frame[5] = static_cast<char>(frame[5] | 0x80);
  return frame;
}

// The highest stream a HEADERS frame in `bytes` (a run of whole frames)
// names: no GOAWAY may claim more was processed.
int32_t HighestHeadersStream(std::string_view bytes) {
  int32_t highest = 0;
  while (bytes.size() >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    int32_t stream = static_cast<int32_t>((uint32_t{p[5]} << 24 | uint32_t{p[6]} << 16 |
                                           uint32_t{p[7]} << 8 | p[8]) & 0x7fffffffu);
    if (p[3] == NGHTTP2_HEADERS) highest = std::max(highest, stream);
    if (bytes.size() < 9 + length) break;
    bytes.remove_prefix(9 + length);
  }
  return highest;
}

std::string CodeName(uint32_t code) {
  return std::string(nghttp2_http2_strerror(code)) + " (" + std::to_string(code) + ")";
}

std::string Describe(const H2Frame& f) {
  static const char* const kNames[] = {"DATA",  "HEADERS", "PRIORITY", "RST_STREAM",
                                       "SETTINGS", "PUSH_PROMISE", "PING", "GOAWAY",
                                       "WINDOW_UPDATE", "CONTINUATION"};
  std::ostringstream out;
  if (f.type < std::size(kNames)) {
    out << kNames[f.type];
  } else {
    out << "type " << int{f.type};
  }
  out << " flags=0x" << std::hex << int{f.flags} << std::dec << " stream=" << f.stream_id
      << " length=" << f.payload.size();
  if (f.type == NGHTTP2_RST_STREAM || f.type == NGHTTP2_GOAWAY) {
    out << " " << CodeName(f.error_code);
  }
  if (f.type == NGHTTP2_GOAWAY) {
    out << " last_stream=" << f.last_stream_id;
    if (f.payload.size() > 8) out << " \"" << f.payload.substr(8) << "\"";
  }
  return out.str();
}

// ---- The backend -------------------------------------------------------------------------------

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

// Targets under /hold are never answered: their streams stay open on the
// server until the backend stops. /size/<n> is answered with n octets of
// Pattern(). /slow is answered after 300 ms. Anything else is answered 200
// with "<target> <size of the request body>".
Action Serve(const RecordedRequest& request) {
  const std::string& target = request.target;
  if (target.starts_with("/hold")) {
    Action hang;
    hang.then = Action::Then::kHang;
    return hang;
  }
  if (target.starts_with("/size/")) {
    return FakeBackend::Respond(200, Pattern(std::stoul(target.substr(6))));
  }
  Action action =
      FakeBackend::Respond(200, target + " " + std::to_string(request.body.size()));
  if (target.starts_with("/slow")) action.delay = 300ms;
  return action;
}

std::string EchoOf(const std::string& target, size_t body_size = 0) {
  return target + " " + std::to_string(body_size);
}

// ---- A connection driven by hand ---------------------------------------------------------------

// The server's answer on one stream, as far as it has come.
struct Answer {
  int status = 0;
  Fields fields;    // regular fields of the first header block
  Fields trailers;  // fields of any later block
  std::string body;
  std::vector<size_t> data_lengths;  // flow-controlled length of each DATA frame
  int header_blocks = 0;
  bool complete = false;  // END_STREAM arrived
  std::optional<uint32_t> reset;

  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : client_(port, Options()) {
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawConnection() { nghttp2_hd_inflate_del(inflater_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The client preface with `settings`; then waits for the server's
  // SETTINGS and acknowledges it.
  testing::AssertionResult Open(const Settings& settings = {}) {
    if (!client_.ok()) return testing::AssertionFailure() << client_.error();
    for (const auto& [id, value] : settings) {
      if (id == NGHTTP2_SETTINGS_HEADER_TABLE_SIZE) {
        nghttp2_hd_inflate_change_table_size(inflater_, value);
      }
    }
    if (!Send(std::string(kClientMagic) + MakeSettingsFrame(settings))) {
      return testing::AssertionFailure() << "could not send the preface";
    }
    auto server_settings = [&] {
      return std::ranges::any_of(client_.frames(), [](const H2Frame& f) {
        return f.type == NGHTTP2_SETTINGS && (f.flags & kAck) == 0;
      });
    };
    if (!PumpUntil(server_settings, kPatience)) {
      return testing::AssertionFailure() << "no SETTINGS from the server";
    }
    if (!Send(SettingsAck())) return testing::AssertionFailure() << "could not acknowledge";
    return testing::AssertionSuccess();
  }

  bool Send(std::string_view bytes) { return client_.SendRaw(bytes, kPatience); }

  bool PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    bool held = client_.PumpUntil(done, timeout);
    Decode();
    return held;
  }
  void PumpFor(milliseconds duration) {
    PumpUntil([] { return false; }, duration);
  }

  // Pumps until `stream` is answered in full, reset, or the connection ends.
  bool WaitForAnswer(int32_t stream, milliseconds timeout = kPatience) {
    return PumpUntil(
        [&] {
          const Answer& a = answer(stream);
          return a.complete || a.reset.has_value() || client_.closed();
        },
        timeout);
  }

  // Sends a PING of its own and waits for the acknowledgement: the server
  // has read everything sent before it and is still serving.
  testing::AssertionResult RoundTrip() {
    std::string payload = "rtrip" + std::to_string(100 + pings_++);
    if (!Send(Ping(payload))) return testing::AssertionFailure() << "could not send PING";
    auto acked = [&] {
      return std::ranges::any_of(client_.frames(), [&](const H2Frame& f) {
        return f.type == NGHTTP2_PING && (f.flags & kAck) != 0 && f.payload == payload;
      });
    };
    if (!PumpUntil(acked, kPatience)) {
      return testing::AssertionFailure()
             << "PING not acknowledged" << (closed() ? " (connection closed)" : "")
             << "; frames: " << DescribeFrames();
    }
    return testing::AssertionSuccess();
  }

  const Answer& answer(int32_t stream) {
    Decode();
    return answers_[stream];
  }
  const std::vector<H2Frame>& frames() const { return client_.frames(); }
  std::optional<H2Frame> Goaway() const { return client_.FirstFrame(NGHTTP2_GOAWAY); }
  bool closed() const { return client_.closed(); }
  // Empty while every header block from the server decoded.
  const std::string& hpack_error() const { return hpack_error_; }
  size_t Count(uint8_t type, std::optional<uint8_t> flags = std::nullopt) const {
    return static_cast<size_t>(std::ranges::count_if(frames(), [&](const H2Frame& f) {
      return f.type == type && (!flags || f.flags == *flags);
    }));
  }

  std::string DescribeFrames() const {
    std::string out;
    for (const H2Frame& f : frames()) out += "\n  " + Describe(f);
    return out;
  }

 private:
  static H2ClientOptions Options() {
    H2ClientOptions options;
    options.send_preface = false;
    return options;
  }

  // Interprets the frames recorded since the last call, in order.
  void Decode() {
    const std::vector<H2Frame>& all = client_.frames();
    for (; decoded_ < all.size(); ++decoded_) {
      const H2Frame& f = all[decoded_];
      switch (f.type) {
        case NGHTTP2_HEADERS:
        case NGHTTP2_PUSH_PROMISE: {
          std::string_view p = f.payload;
          size_t pad = 0;
          if ((f.flags & kPadded) != 0 && !p.empty()) {
            pad = static_cast<unsigned char>(p[0]);
            p.remove_prefix(1);
          }
          size_t skip = f.type == NGHTTP2_PUSH_PROMISE ? 4 : (f.flags & kPriorityFlag) ? 5 : 0;
          if (p.size() < skip + pad) {
            hpack_error_ = "header frame too short: " + Describe(f);
            break;
          }
          p.remove_prefix(skip);
          p.remove_suffix(pad);
          block_.assign(p);
          block_stream_ = f.stream_id;
          block_is_push_ = f.type == NGHTTP2_PUSH_PROMISE;
          block_end_stream_ = f.type == NGHTTP2_HEADERS && (f.flags & kEndStream) != 0;
          if ((f.flags & kEndHeaders) != 0) Inflate();
          break;
        }
        case NGHTTP2_CONTINUATION:
          block_.append(f.payload);
          if ((f.flags & kEndHeaders) != 0) Inflate();
          break;
        case NGHTTP2_DATA: {
          Answer& a = answers_[f.stream_id];
          std::string_view p = f.payload;
          if ((f.flags & kPadded) != 0 && !p.empty()) {
            size_t pad = static_cast<unsigned char>(p[0]);
            p.remove_prefix(1);
            p.remove_suffix(std::min(pad, p.size()));
          }
          a.body.append(p);
          a.data_lengths.push_back(f.payload.size());
          if ((f.flags & kEndStream) != 0) a.complete = true;
          break;
        }
        case NGHTTP2_RST_STREAM:
          answers_[f.stream_id].reset = f.error_code;
          break;
        default:
          break;
      }
    }
  }

  void Inflate() {
    if (!hpack_error_.empty()) return;  // the decoder's state is lost
    Fields fields;
    const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (rv < 0) {
        hpack_error_ = std::string("header block of stream ") + std::to_string(block_stream_) +
                       " does not decode: " + nghttp2_strerror(static_cast<int>(rv));
        return;
      }
      in += rv;
      left -= static_cast<size_t>(rv);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    if (block_is_push_) return;
    Answer& a = answers_[block_stream_];
    const bool first = a.header_blocks++ == 0;
    for (auto& [name, value] : fields) {
      if (name == ":status") {
        if (first) a.status = std::atoi(value.c_str());
      } else {
        (first ? a.fields : a.trailers).emplace_back(std::move(name), std::move(value));
      }
    }
    if (block_end_stream_) a.complete = true;
  }

  H2Client client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  size_t decoded_ = 0;
  std::map<int32_t, Answer> answers_;
  std::string block_;
  int32_t block_stream_ = 0;
  bool block_is_push_ = false;
  bool block_end_stream_ = false;
  std::string hpack_error_;
  int pings_ = 0;
};

// ---- Errors ------------------------------------------------------------------------------------

enum class Scope {
  kStream,      // RST_STREAM on the stream, and the connection serves on
  kConnection,  // GOAWAY, then the connection is closed
  kEither,
};

std::string CodeNames(const std::vector<uint32_t>& codes) {
  std::string out;
  for (uint32_t code : codes) out += (out.empty() ? "" : " or ") + CodeName(code);
  return out;
}

// Waits for the server's verdict on what was sent, and checks it: an error
// of the given scope carrying one of `codes`, on `stream` for a stream
// error, in a GOAWAY whose last stream is no higher than `highest` for a
// connection error.
void ExpectError(RawConnection& conn, Scope scope, int32_t stream,
                 const std::vector<uint32_t>& codes, int32_t highest) {
  auto verdict = [&] {
    return conn.closed() || conn.Goaway().has_value() ||
           (stream > 0 && conn.answer(stream).reset.has_value());
  };
  ASSERT_TRUE(conn.PumpUntil(verdict, kPatience))
      << "neither RST_STREAM on stream " << stream << " nor GOAWAY nor a close; frames:"
      << conn.DescribeFrames();
  auto wanted = [&](uint32_t code) { return std::ranges::find(codes, code) != codes.end(); };

  if (stream > 0 && conn.answer(stream).reset.has_value()) {
    EXPECT_NE(scope, Scope::kConnection)
        << "RST_STREAM where the RFC asks for a connection error; frames:" << conn.DescribeFrames();
    uint32_t code = *conn.answer(stream).reset;
    EXPECT_TRUE(wanted(code)) << "RST_STREAM " << CodeName(code) << ", want " << CodeNames(codes);
    EXPECT_TRUE(conn.RoundTrip()) << "the connection must survive a stream error";
    EXPECT_FALSE(conn.Goaway().has_value()) << conn.DescribeFrames();
    EXPECT_EQ(conn.answer(stream).status, 0) << "an answer on the refused stream";
    return;
  }
  EXPECT_NE(scope, Scope::kStream)
      << "connection ended where the RFC asks for a stream error; frames:" << conn.DescribeFrames();
  std::optional<H2Frame> goaway = conn.Goaway();
  ASSERT_TRUE(goaway.has_value()) << "connection closed without GOAWAY; frames:"
                                  << conn.DescribeFrames();
  EXPECT_TRUE(wanted(goaway->error_code))
      << "GOAWAY " << CodeName(goaway->error_code) << ", want " << CodeNames(codes);
  EXPECT_LE(goaway->last_stream_id, highest);
  EXPECT_TRUE(conn.PumpUntil([&] { return conn.closed(); }, kPatience))
      << "still open after GOAWAY";
}

// ---- Connection preface (RFC 9113 section 3.4) -----------------------------------------------

struct PrefaceCase {
  const char* name;
  std::string bytes;  // everything the client sends
};

class ConformancePrefaceTest : public testing::TestWithParam<PrefaceCase> {};

// Cases named Departure_ record where the server (nghttp2, mostly) departs
// from the RFC. They skip unless TORVEL_RUN_DEPARTURES=1 is set.
bool SkipDeparture(std::string_view name) {
  const char* run = std::getenv("TORVEL_RUN_DEPARTURES");
  return name.starts_with("Departure_") && !(run != nullptr && std::string_view(run) == "1");
}

// An invalid preface is a connection error of type PROTOCOL_ERROR: the
// connection ends (a GOAWAY is optional here, since the peer may not be
// speaking HTTP/2 at all), and the request behind it goes nowhere.
TEST_P(ConformancePrefaceTest, ConnectionEndsAndNothingIsServed) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  conn.Send(GetParam().bytes);  // may fail half-way once the server has gone
  ASSERT_TRUE(conn.PumpUntil([&] { return conn.closed(); }, kPatience))
      << "still open; frames:" << conn.DescribeFrames();
  if (std::optional<H2Frame> goaway = conn.Goaway()) {
    EXPECT_EQ(goaway->error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR))
        << CodeName(goaway->error_code);
    EXPECT_EQ(goaway->last_stream_id, 0);
  }
  EXPECT_EQ(conn.Count(NGHTTP2_HEADERS), 0u);
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformancePrefaceTest,
    testing::Values(
        PrefaceCase{"WrongMagic",
                    "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + MakeSettingsFrame({}) + GetFrame(1, "/a")},
        PrefaceCase{"Http11RequestLine", "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        PrefaceCase{"TruncatedMagicThenFrames",
                    std::string(kClientMagic.substr(0, 16)) + MakeSettingsFrame({}) +
                        GetFrame(1, "/a")},
        // SETTINGS must be the first frame after the magic.
        PrefaceCase{"PingInsteadOfSettings",
                    std::string(kClientMagic) + Ping("12345678") + GetFrame(1, "/a")},
        PrefaceCase{"HeadersInsteadOfSettings", std::string(kClientMagic) + GetFrame(1, "/a")},
        PrefaceCase{"SettingsAckInsteadOfSettings",
                    std::string(kClientMagic) + SettingsAck() + GetFrame(1, "/a")},
        PrefaceCase{"WindowUpdateInsteadOfSettings",
                    std::string(kClientMagic) + WindowUpdate(0, 1000) + GetFrame(1, "/a")}),
    [](const testing::TestParamInfo<PrefaceCase>& info) { return std::string(info.param.name); });

// ---- Errors, table ---------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string bytes;  // sent once the connection is open
  Scope scope;
  int32_t stream;               // where a stream error falls; 0 when none can
  std::vector<uint32_t> codes;  // the acceptable error codes
  // Sent first, when not empty; `bytes` follow once stream `answered_first`
  // has been answered in full.
  std::string before = {};
  int32_t answered_first = 0;
};

class ConformanceErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConformanceErrorTest, ServerAnswersWithTheError) {
  const ErrorCase& c = GetParam();
  if (SkipDeparture(c.name)) GTEST_SKIP() << "a known departure";
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  if (!c.before.empty()) {
    ASSERT_TRUE(conn.Send(c.before));
    ASSERT_TRUE(conn.WaitForAnswer(c.answered_first));
    const Answer& first = conn.answer(c.answered_first);
    ASSERT_TRUE(first.complete) << conn.DescribeFrames();
    ASSERT_EQ(first.status, 200);
  }
  conn.Send(c.bytes);  // may fail half-way once the server has given up on the connection
  ExpectError(conn, c.scope, c.stream, c.codes, HighestHeadersStream(c.before + c.bytes));
  EXPECT_EQ(conn.hpack_error(), "");
}

constexpr uint32_t kProtocolError = NGHTTP2_PROTOCOL_ERROR;
constexpr uint32_t kFlowControlError = NGHTTP2_FLOW_CONTROL_ERROR;
constexpr uint32_t kStreamClosed = NGHTTP2_STREAM_CLOSED;
constexpr uint32_t kFrameSizeError = NGHTTP2_FRAME_SIZE_ERROR;
constexpr uint32_t kCompressionError = NGHTTP2_COMPRESSION_ERROR;

// A HEADERS frame of exactly `frame_size` octets carrying a valid GET for
// <path>: padded by 255 octets and with a priority, to keep the header list
// within what the server accepts.
std::string HeadersFrameOfSize(int32_t stream, const std::string& path, size_t frame_size) {
  const size_t block_size = frame_size - 1 - 5 - 255;
  std::string payload = std::string(1, '\xff') + PriorityFields(0, 15) +
                        Block(FieldsOfBlockSize(path, block_size)) + std::string(255, '\0');
  return MakeFrame(NGHTTP2_HEADERS, kEndStream | kEndHeaders | kPadded | kPriorityFlag, stream,
                   payload);
}

// The frame header and the first 1000 octets of the payload of `frame`.
// Its length field alone makes the frame too large; were the rest sent, the
// server would close with our octets unread and TCP would reset the
// connection, taking the GOAWAY with it.
std::string HeadOf(const std::string& frame) { return frame.substr(0, 9 + 1000); }

// HEADERS carrying the first 100 octets of a GET's block, then a
// CONTINUATION with the remaining `continuation_size` octets (cut by
// HeadOf()).
std::string ContinuationOfSize(int32_t stream, size_t continuation_size) {
  std::string block = Block(FieldsOfBlockSize("/big", 100 + continuation_size));
  return MakeFrame(NGHTTP2_HEADERS, kEndStream, stream, std::string_view(block).substr(0, 100)) +
         HeadOf(Continuation(stream, std::string_view(block).substr(100), kEndHeaders));
}

// Headers() for a block given as octets.
std::string RawHeaders(int32_t stream, std::string_view block,
                       uint8_t flags = kEndHeaders | kEndStream) {
  return MakeFrame(NGHTTP2_HEADERS, flags, stream, block);
}

const std::string kGetBlock = Block(Req("GET", "/a"));

// `block` in a HEADERS frame and as many CONTINUATION frames as it takes,
// each of at most 16384 octets: the frame size a client uses until it has
// read the server's SETTINGS.
std::string HeadersInSmallestFrames(int32_t stream, std::string_view block) {
  constexpr size_t kPiece = 16384;
  std::string out = MakeFrame(NGHTTP2_HEADERS,
                              block.size() <= kPiece ? kEndStream | kEndHeaders : kEndStream,
                              stream, block.substr(0, kPiece));
  for (size_t at = kPiece; at < block.size(); at += kPiece) {
    out += Continuation(stream, block.substr(at, kPiece),
                        at + kPiece >= block.size() ? kEndHeaders : 0);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceErrorTest,
    testing::Values(
        // ---- Frame size (4.2) ----
        ErrorCase{.name = "DataAboveMaxFrameSize",
                  .bytes = PostHead(1, "/hold", 2000000) +
                           HeadOf(Data(1, std::string(kServerMaxFrameSize + 1, 'd'))),
                  .scope = Scope::kEither, .stream = 1, .codes = {kFrameSizeError}},
        ErrorCase{.name = "HeadersAboveMaxFrameSize",
                  .bytes = HeadOf(HeadersFrameOfSize(1, "/big", kServerMaxFrameSize + 1)),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        // The server takes a CONTINUATION of any length: no error, it waits for the rest.
        ErrorCase{.name = "Departure_ContinuationAboveMaxFrameSize",
                  .bytes = ContinuationOfSize(1, kServerMaxFrameSize + 1),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        // Too short for the mandatory fields.
        ErrorCase{.name = "HeadersWithPriorityTooShort",
                  .bytes = RawHeaders(1, "\0\0\0"s, kEndHeaders | kEndStream | kPriorityFlag),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        // The server sends GOAWAY PROTOCOL_ERROR instead of FRAME_SIZE_ERROR.
        ErrorCase{.name = "Departure_PaddedDataWithoutPadLength",
                  .bytes = PostHead(1, "/hold") + Data(1, "", kPadded),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        // The server sends GOAWAY PROTOCOL_ERROR instead of FRAME_SIZE_ERROR.
        ErrorCase{.name = "Departure_PaddedHeadersWithoutPadLength",
                  .bytes = RawHeaders(1, "", kEndHeaders | kEndStream | kPadded),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        ErrorCase{.name = "GoawayTooShort",
                  .bytes = MakeFrame(NGHTTP2_GOAWAY, 0, 0, "\0\0\0\0\0\0\0"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},

        // ---- Header compression (4.3, RFC 7541) ----
        ErrorCase{.name = "HpackIndexZero", .bytes = RawHeaders(1, "\x80"s + kGetBlock),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackIndexBeyondBothTables", .bytes = RawHeaders(1, kGetBlock + "\xbe"),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackLiteralNameIndexBeyondBothTables",
                  .bytes = RawHeaders(1, kGetBlock + "\x0f\x30\x01v"),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackIndexIntegerOverflow",
                  .bytes = RawHeaders(1, kGetBlock + "\xff" + std::string(10, '\xff') + "\x7f"),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackTableSizeUpdateAboveSetting",
                  .bytes = RawHeaders(1, "\x3f\xe2\x1f" + kGetBlock),  // 4097 > 4096
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackTableSizeUpdateAfterAField",
                  .bytes = RawHeaders(1, kGetBlock + "\x20"),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackStringLongerThanTheBlock",
                  .bytes = RawHeaders(1, kGetBlock + "\x00\x05" "ab"s),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackHuffmanEos",
                  .bytes = RawHeaders(1, kGetBlock + "\x00\x01x\x84\xff\xff\xff\xff"s),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackHuffmanPaddingLongerThanSevenBits",
                  .bytes = RawHeaders(1, kGetBlock + "\x00\x01x\x82\x1f\xff"s),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},
        ErrorCase{.name = "HpackHuffmanPaddingOfZeros",
                  .bytes = RawHeaders(1, kGetBlock + "\x00\x01x\x81\x18"s),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kCompressionError}},

        // ---- A header block is one unit (4.3, 6.10) ----
        ErrorCase{.name = "DataInsideHeaderBlock",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), 0) + Data(1, "x") +
                           Continuation(1, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "PingInsideHeaderBlock",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), kEndStream) + Ping("12345678") +
                           Continuation(1, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "PriorityInsideHeaderBlock",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), kEndStream) + Priority(1, 0) +
                           Continuation(1, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "HeadersInsideHeaderBlock",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), kEndStream) + GetFrame(3, "/b") +
                           Continuation(1, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "UnknownFrameInsideHeaderBlock",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), kEndStream) +
                           MakeFrame(0xfa, 0, 1, "ext") +
                           Continuation(1, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "ContinuationOnAnotherStream",
                  .bytes = RawHeaders(1, kGetBlock.substr(0, 5), kEndStream) +
                           Continuation(3, kGetBlock.substr(5), kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "ContinuationWithoutHeaders",
                  .bytes = Continuation(1, kGetBlock, kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "ContinuationAfterEndHeaders",
                  .bytes = GetFrame(1, "/hold") + Continuation(1, kGetBlock, kEndHeaders),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "ContinuationOnClosedStream",
                  .bytes = Continuation(1, kGetBlock, kEndHeaders), .scope = Scope::kConnection,
                  .stream = 1, .codes = {kProtocolError, kStreamClosed},
                  .before = GetFrame(1, "/a"), .answered_first = 1},
        ErrorCase{.name = "ContinuationOnStreamZero",
                  .bytes = Continuation(0, kGetBlock, kEndHeaders),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},

        // ---- Stream states (5.1) ----
        ErrorCase{.name = "DataOnIdleStream", .bytes = Data(1, "x", kEndStream),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "DataOnIdleStreamAboveAnOpenOne",
                  .bytes = GetFrame(1, "/hold") + Data(3, "x", kEndStream),
                  .scope = Scope::kConnection, .stream = 3, .codes = {kProtocolError}},
        ErrorCase{.name = "RstStreamOnIdleStream", .bytes = Rst(1, NGHTTP2_CANCEL),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "WindowUpdateOnIdleStream", .bytes = WindowUpdate(1, 1000),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "HeadersOnHalfClosedStream",
                  .bytes = GetFrame(1, "/hold") + Headers(1, {{"x-more", "1"}}),
                  .scope = Scope::kEither, .stream = 1, .codes = {kStreamClosed}},
        ErrorCase{.name = "DataOnHalfClosedStream",
                  .bytes = GetFrame(1, "/hold") + Data(1, "x", kEndStream),
                  .scope = Scope::kEither, .stream = 1, .codes = {kStreamClosed}},
        ErrorCase{.name = "DataAfterEndStreamOnData",
                  .bytes = PostHead(1, "/hold") + Data(1, "x", kEndStream) + Data(1, "y"),
                  .scope = Scope::kEither, .stream = 1, .codes = {kStreamClosed}},
        // Closed after END_STREAM both ways: a connection error.
        ErrorCase{.name = "DataOnClosedStream", .bytes = Data(1, "x", kEndStream),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kStreamClosed},
                  .before = GetFrame(1, "/a"), .answered_first = 1},
        ErrorCase{.name = "HeadersOnClosedStream", .bytes = GetFrame(1, "/b"),
                  .scope = Scope::kConnection, .stream = 1,
                  .codes = {kStreamClosed, kProtocolError}, .before = GetFrame(1, "/a"),
                  .answered_first = 1},
        // Closed by the client's RST_STREAM.
        ErrorCase{.name = "DataAfterRstStream",
                  .bytes = PostHead(1, "/hold") + Rst(1, NGHTTP2_CANCEL) + Data(1, "x"),
                  .scope = Scope::kEither, .stream = 1, .codes = {kStreamClosed}},
        ErrorCase{.name = "HeadersAfterRstStream",
                  .bytes = PostHead(1, "/hold") + Rst(1, NGHTTP2_CANCEL) +
                           Headers(1, {{"x-more", "1"}}),
                  .scope = Scope::kEither, .stream = 1, .codes = {kStreamClosed}},
        // Stream identifiers (5.1.1).
        ErrorCase{.name = "EvenStreamIdentifier", .bytes = GetFrame(2, "/a"),
                  .scope = Scope::kConnection, .stream = 2, .codes = {kProtocolError}},
        // The server drops the HEADERS of stream 3 silently: no error, no answer.
        ErrorCase{.name = "Departure_StreamIdentifierBelowAPreviousOne",
                  .bytes = GetFrame(5, "/hold") + GetFrame(3, "/a"),
                  .scope = Scope::kConnection, .stream = 3, .codes = {kProtocolError}},

        // ---- Priority (5.3) ----
        ErrorCase{.name = "HeadersDependingOnItself",
                  .bytes = RawHeaders(1, PriorityFields(1, 15) + kGetBlock,
                                      kEndHeaders | kEndStream | kPriorityFlag),
                  .scope = Scope::kEither, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "PriorityDependingOnItself", .bytes = Priority(1, 1),
                  .scope = Scope::kEither, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "PriorityOfAnOpenStreamDependingOnItself",
                  .bytes = GetFrame(1, "/hold") + Priority(1, 1),
                  .scope = Scope::kEither, .stream = 1, .codes = {kProtocolError}},

        // ---- DATA (6.1) ----
        ErrorCase{.name = "DataOnStreamZero", .bytes = Data(0, "x"),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "DataPadLengthEqualToPayload",
                  .bytes = PostHead(1, "/hold") + Data(1, "\x04" "abc", kPadded),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "DataPadLengthAbovePayload",
                  .bytes = PostHead(1, "/hold") + Data(1, "\xff" "abc", kPadded),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        // ---- HEADERS (6.2) ----
        ErrorCase{.name = "HeadersOnStreamZero", .bytes = RawHeaders(0, kGetBlock),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "HeadersPadLengthAbovePayload",
                  .bytes = RawHeaders(1, "\xf0"s + kGetBlock, kEndHeaders | kEndStream | kPadded),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kProtocolError}},
        // ---- PRIORITY (6.3) ----
        ErrorCase{.name = "PriorityOnStreamZero", .bytes = Priority(0, 1),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "PriorityLengthFour",
                  .bytes = MakeFrame(NGHTTP2_PRIORITY, 0, 1, U32(0)),
                  .scope = Scope::kEither, .stream = 1, .codes = {kFrameSizeError}},
        ErrorCase{.name = "PriorityLengthSix",
                  .bytes = MakeFrame(NGHTTP2_PRIORITY, 0, 1, PriorityFields(0, 15) + "x"),
                  .scope = Scope::kEither, .stream = 1, .codes = {kFrameSizeError}},
        // ---- RST_STREAM (6.4) ----
        ErrorCase{.name = "RstStreamOnStreamZero", .bytes = Rst(0, NGHTTP2_CANCEL),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "RstStreamLengthThree",
                  .bytes = GetFrame(1, "/hold") + MakeFrame(NGHTTP2_RST_STREAM, 0, 1, "\0\0\x08"s),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        ErrorCase{.name = "RstStreamLengthFive",
                  .bytes = GetFrame(1, "/hold") +
                           MakeFrame(NGHTTP2_RST_STREAM, 0, 1, U32(NGHTTP2_CANCEL) + "x"),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFrameSizeError}},
        // ---- SETTINGS (6.5) ----
        ErrorCase{.name = "SettingsAckWithPayload",
                  .bytes = MakeFrame(NGHTTP2_SETTINGS, kAck, 0, "\0\x03\0\0\0\x64"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "SettingsOnAStream",
                  .bytes = MakeFrame(NGHTTP2_SETTINGS, 0, 1, "\0\x03\0\0\0\x64"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "SettingsLengthFive",
                  .bytes = MakeFrame(NGHTTP2_SETTINGS, 0, 0, "\0\x03\0\0\0"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "SettingsLengthSeven",
                  .bytes = MakeFrame(NGHTTP2_SETTINGS, 0, 0, "\0\x03\0\0\0\x64\0"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "EnablePushTwo",
                  .bytes = MakeSettingsFrame({{NGHTTP2_SETTINGS_ENABLE_PUSH, 2}}),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "InitialWindowSizeAboveMaximum",
                  .bytes = MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u}}),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFlowControlError}},
        ErrorCase{.name = "MaxFrameSizeBelowMinimum",
                  .bytes = MakeSettingsFrame({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16383}}),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "MaxFrameSizeAboveMaximum",
                  .bytes = MakeSettingsFrame({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16777216}}),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        // ---- PUSH_PROMISE (6.6, 8.4): a client cannot push ----
        ErrorCase{.name = "PushPromiseFromTheClient",
                  .bytes = GetFrame(1, "/hold") +
                           MakeFrame(NGHTTP2_PUSH_PROMISE, kEndHeaders, 1,
                                     U32(2) + Block(Req("GET", "/pushed"))),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        // ---- PING (6.7) ----
        ErrorCase{.name = "PingLengthSeven", .bytes = Ping("1234567"),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "PingLengthNine", .bytes = Ping("123456789"),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "PingAckLengthSeven", .bytes = Ping("1234567", kAck),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "PingOnAStream",
                  .bytes = MakeFrame(NGHTTP2_PING, 0, 1, "12345678"),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        // ---- GOAWAY (6.8) ----
        ErrorCase{.name = "GoawayOnAStream",
                  .bytes = MakeFrame(NGHTTP2_GOAWAY, 0, 1, U32(0) + U32(0)),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        // ---- WINDOW_UPDATE (6.9) ----
        ErrorCase{.name = "WindowUpdateOfZeroOnTheConnection", .bytes = WindowUpdate(0, 0),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kProtocolError}},
        ErrorCase{.name = "WindowUpdateOfZeroOnAStream",
                  .bytes = GetFrame(1, "/hold") + WindowUpdate(1, 0),
                  .scope = Scope::kEither, .stream = 1, .codes = {kProtocolError}},
        ErrorCase{.name = "WindowUpdateLengthThree",
                  .bytes = MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\0\0\x01"s),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        ErrorCase{.name = "WindowUpdateLengthFive",
                  .bytes = MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, U32(1) + "x"),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFrameSizeError}},
        // 65535 + 2^31-1 overflows.
        ErrorCase{.name = "ConnectionWindowOverflow", .bytes = WindowUpdate(0, kMaxWindow),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFlowControlError}},
        ErrorCase{.name = "ConnectionWindowOverflowByOne",
                  .bytes = WindowUpdate(0, kMaxWindow - 65535) + WindowUpdate(0, 1),
                  .scope = Scope::kConnection, .stream = 0, .codes = {kFlowControlError}},
        ErrorCase{.name = "StreamWindowOverflow",
                  .bytes = GetFrame(1, "/hold") + WindowUpdate(1, kMaxWindow),
                  .scope = Scope::kEither, .stream = 1, .codes = {kFlowControlError}},
        ErrorCase{.name = "StreamWindowOverflowByOne",
                  .bytes = GetFrame(1, "/hold") + WindowUpdate(1, kMaxWindow - 65535) +
                           WindowUpdate(1, 1),
                  .scope = Scope::kEither, .stream = 1, .codes = {kFlowControlError}},
        // 6.9.2: a new SETTINGS_INITIAL_WINDOW_SIZE that takes a stream's
        // window above 2^31-1 is a connection error.
        // The server resets stream 1 (RST_STREAM FLOW_CONTROL_ERROR) and serves on.
        ErrorCase{.name = "Departure_InitialWindowSizeChangeOverflowsAStreamWindow",
                  .bytes = GetFrame(1, "/hold") + WindowUpdate(1, kMaxWindow - 65535) +
                           MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}}),
                  .scope = Scope::kConnection, .stream = 1, .codes = {kFlowControlError}}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- Frames that must be accepted, table ------------------------------------------------------

struct AcceptedCase {
  const char* name;
  std::string bytes;
  // The streams that must be answered 200, with the body each must carry.
  std::vector<std::pair<int32_t, std::string>> answers;
  // Sent once those are answered; must be ignored.
  std::string after = {};
};

class ConformanceAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(ConformanceAcceptedTest, AnsweredAndTheConnectionServesOn) {
  const AcceptedCase& c = GetParam();
  if (SkipDeparture(c.name)) GTEST_SKIP() << "a known departure";
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  ASSERT_TRUE(conn.Send(c.bytes));
  for (const auto& [stream, body] : c.answers) {
    ASSERT_TRUE(conn.WaitForAnswer(stream)) << "stream " << stream << conn.DescribeFrames();
    const Answer& a = conn.answer(stream);
    EXPECT_FALSE(a.reset.has_value()) << "stream " << stream << conn.DescribeFrames();
    EXPECT_TRUE(a.complete) << "stream " << stream << conn.DescribeFrames();
    EXPECT_EQ(a.status, 200) << "stream " << stream;
    EXPECT_EQ(a.body, body) << "stream " << stream;
  }
  if (!c.after.empty()) {
    ASSERT_TRUE(conn.Send(c.after));
  }
  EXPECT_TRUE(conn.RoundTrip());
  EXPECT_FALSE(conn.Goaway().has_value()) << conn.DescribeFrames();
  EXPECT_EQ(conn.Count(NGHTTP2_RST_STREAM), 0u) << conn.DescribeFrames();
  EXPECT_FALSE(conn.closed());
  EXPECT_EQ(conn.hpack_error(), "");
}

// The block of GET /a cut in three, the cuts falling inside strings.
std::string HeaderBlockInThreeFrames() {
  const std::string& b = kGetBlock;
  return RawHeaders(1, b.substr(0, 7), kEndStream) + Continuation(1, b.substr(7, 20)) +
         Continuation(1, b.substr(27), kEndHeaders);
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceAcceptedTest,
    testing::Values(
        // ---- Extensibility (4.1, 5.5): unknown types and flags are ignored ----
        AcceptedCase{"UnknownFrameTypeOnTheConnection",
                     MakeFrame(0xfa, 0, 0, "extension") + GetFrame(1, "/a"),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"UnknownFrameTypeOnAnOpenStream",
                     PostHead(1, "/p", 3) + MakeFrame(0xfb, 0xff, 1, "x") +
                         Data(1, "abc", kEndStream),
                     {{1, EchoOf("/p", 3)}}},
        AcceptedCase{"UnknownFrameTypeOnAnIdleStream",
                     MakeFrame(0xfc, 0, 9, "") + GetFrame(1, "/a"), {{1, EchoOf("/a")}}},
        AcceptedCase{"UnknownFlagsOnHeaders",
                     RawHeaders(1, kGetBlock, kEndStream | kEndHeaders | 0xd2),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"UnknownFlagsOnData",
                     PostHead(1, "/p", 3) + Data(1, "abc", kEndStream | 0xf6),
                     {{1, EchoOf("/p", 3)}}},
        AcceptedCase{"UnknownFlagsOnControlFrames",
                     MakeFrame(NGHTTP2_WINDOW_UPDATE, 0xff, 0, U32(1000)) +
                         MakeFrame(NGHTTP2_PRIORITY, 0xff, 3, PriorityFields(0, 16)) +
                         MakeFrame(NGHTTP2_SETTINGS, 0xfe, 0, "\0\x03\0\0\0\x64"s) +
                         GetFrame(1, "/a"),
                     {{1, EchoOf("/a")}}},
        // ---- The reserved bit (4.1, 6.9) is ignored ----
        AcceptedCase{"ReservedBitInStreamIdentifier", WithReservedBit(GetFrame(1, "/a")),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"ReservedBitInWindowIncrement",
                     MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, U32(0x80000000u | 1000)) +
                         GetFrame(1, "/a"),
                     {{1, EchoOf("/a")}}},
        // ---- Frame size (4.2): up to the advertised 1 MiB ----
        AcceptedCase{"DataOfTheMaximumFrameSize",
                     PostHead(1, "/p", kServerMaxFrameSize) +
                         Data(1, std::string(kServerMaxFrameSize, 'd'), kEndStream),
                     {{1, EchoOf("/p", kServerMaxFrameSize)}}},
        AcceptedCase{"HeadersOfTheMaximumFrameSize",
                     HeadersFrameOfSize(1, "/big", kServerMaxFrameSize), {{1, EchoOf("/big")}}},
        // A header list within the advertised limit, in 16 KiB frames: 55 of them.
        AcceptedCase{"HeaderBlockInFramesOfTheSmallestSize",
                     HeadersInSmallestFrames(1, Block(FieldsOfBlockSize("/big", 900000))),
                     {{1, EchoOf("/big")}}},
        // ---- Padding (6.1, 6.2) ----
        AcceptedCase{"PaddedHeaders",
                     RawHeaders(1, Padded(kGetBlock, 10), kEndHeaders | kEndStream | kPadded),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"PaddedHeadersWithPriority",
                     RawHeaders(1,
                                "\x20"s + PriorityFields(0, 200) + kGetBlock +
                                    std::string(32, '\0'),
                                kEndHeaders | kEndStream | kPadded | kPriorityFlag),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"PaddedData",
                     PostHead(1, "/p", 5) + Data(1, Padded("ab", 200), kPadded) +
                         Data(1, Padded("", 0), kPadded) +
                         Data(1, Padded("cde", 0), kPadded | kEndStream),
                     {{1, EchoOf("/p", 5)}}},
        AcceptedCase{"DataThatIsAllPadding",
                     PostHead(1, "/p", 3) + Data(1, "\x03\0\0\0"s, kPadded) +
                         Data(1, "abc", kEndStream),
                     {{1, EchoOf("/p", 3)}}},
        AcceptedCase{"EmptyDataFrames",
                     PostHead(1, "/p", 3) + Data(1, "") + Data(1, "abc") + Data(1, "", kEndStream),
                     {{1, EchoOf("/p", 3)}}},
        // ---- Header blocks over CONTINUATION (6.10) ----
        AcceptedCase{"HeaderBlockOverContinuations", HeaderBlockInThreeFrames(),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"EmptyContinuation",
                     RawHeaders(1, kGetBlock, kEndStream) + Continuation(1, "", kEndHeaders),
                     {{1, EchoOf("/a")}}},
        // ---- HPACK (RFC 7541): a long literal, an indexed field, a size update ----
        // The server ends the connection with GOAWAY COMPRESSION_ERROR (strings > 65536 octets).
        AcceptedCase{"Departure_FieldValueOfOneHundredKiB",
                     GetFrame(1, "/a") +
                         Headers(3, Req("GET", "/b", {{"x-long", std::string(100000, 'v')}})),
                     {{1, EchoOf("/a")}, {3, EchoOf("/b")}}},
        AcceptedCase{"StaticTableAndTableSizeUpdate",
                     // Size update to 0; :method GET (2), :scheme https (7),
                     // :path / (4), :authority with a literal value.
                     RawHeaders(1, "\x20\x82\x87\x84\x01\x09localhost"s), {{1, EchoOf("/")}}},
        // ---- Priority (5.3) ----
        AcceptedCase{"HeadersWithPriority",
                     RawHeaders(1, PriorityFields(0, 255, true) + kGetBlock,
                                kEndHeaders | kEndStream | kPriorityFlag),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"DependencyOnAnotherStream",
                     GetFrame(1, "/a") +
                         RawHeaders(3, PriorityFields(1, 10, true) + Block(Req("GET", "/b")),
                                    kEndHeaders | kEndStream | kPriorityFlag),
                     {{1, EchoOf("/a")}, {3, EchoOf("/b")}}},
        AcceptedCase{"DependencyOnAStreamNotInTheTree",
                     RawHeaders(1, PriorityFields(99, 10) + kGetBlock,
                                kEndHeaders | kEndStream | kPriorityFlag),
                     {{1, EchoOf("/a")}}},
        AcceptedCase{"PriorityOnIdleStream",
                     Priority(7, 0) + GetFrame(1, "/a") + GetFrame(7, "/b"),
                     {{1, EchoOf("/a")}, {7, EchoOf("/b")}}},
        // ---- Stream states (5.1) ----
        AcceptedCase{"PriorityOnHalfClosedStream", GetFrame(1, "/slow") + Priority(1, 0, 100),
                     {{1, EchoOf("/slow")}}},
        AcceptedCase{"WindowUpdateOnHalfClosedStream",
                     GetFrame(1, "/slow") + WindowUpdate(1, 1000), {{1, EchoOf("/slow")}}},
        AcceptedCase{"RstStreamOnHalfClosedStream",
                     GetFrame(1, "/hold") + Rst(1, NGHTTP2_CANCEL) + GetFrame(3, "/a"),
                     {{3, EchoOf("/a")}}},
        AcceptedCase{"FramesAllowedOnAClosedStream", GetFrame(1, "/a"), {{1, EchoOf("/a")}},
                     WindowUpdate(1, 100) + Priority(1, 0, 50) + Rst(1, NGHTTP2_CANCEL)},
        // Stream identifiers (5.1.1) need only grow.
        AcceptedCase{"StreamIdentifiersMaySkip",
                     GetFrame(1, "/a") + GetFrame(9, "/b") + GetFrame(101, "/c"),
                     {{1, EchoOf("/a")}, {9, EchoOf("/b")}, {101, EchoOf("/c")}}},
        AcceptedCase{"LargestStreamIdentifier", GetFrame(0x7fffffff, "/a"),
                     {{0x7fffffff, EchoOf("/a")}}},
        // ---- Windows up to the maximum (6.9.1) ----
        AcceptedCase{"ConnectionWindowUpToTheMaximum",
                     WindowUpdate(0, kMaxWindow - 65535) + GetFrame(1, "/a"), {{1, EchoOf("/a")}}},
        AcceptedCase{"StreamWindowUpToTheMaximum",
                     GetFrame(1, "/slow") + WindowUpdate(1, kMaxWindow - 65535),
                     {{1, EchoOf("/slow")}}},
        // ---- SETTINGS (6.5.2): unknown identifiers are ignored ----
        AcceptedCase{"UnknownSetting",
                     MakeSettingsFrame({{0xff00, 7}, {0x0010, 0xffffffffu}}) + GetFrame(1, "/a"),
                     {{1, EchoOf("/a")}}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

// ---- SETTINGS (6.5) ----------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  Settings settings;  // the client's first SETTINGS
};

class ConformanceSettingsTest : public testing::TestWithParam<SettingsCase> {};

// Every SETTINGS is acknowledged with an empty SETTINGS ACK on stream 0,
// and the server's answers honour what it says: header blocks decode under
// the client's table size, no frame exceeds the client's frame size.
TEST_P(ConformanceSettingsTest, AcknowledgedAndHonoured) {
  const SettingsCase& c = GetParam();
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open(c.settings));
  ASSERT_TRUE(conn.PumpUntil([&] { return conn.Count(NGHTTP2_SETTINGS, kAck) >= 1; }, kPatience));

  // A second SETTINGS, empty, is acknowledged too.
  ASSERT_TRUE(conn.Send(MakeSettingsFrame({})));
  ASSERT_TRUE(conn.PumpUntil([&] { return conn.Count(NGHTTP2_SETTINGS, kAck) >= 2; }, kPatience));
  for (const H2Frame& f : conn.frames()) {
    if (f.type != NGHTTP2_SETTINGS || f.flags != kAck) continue;
    EXPECT_EQ(f.stream_id, 0);
    EXPECT_EQ(f.payload, "");
  }

  // Three answers in turn, so that a dynamic table would be put to use.
  for (int32_t stream : {1, 3, 5}) {
    std::string path = "/s" + std::to_string(stream);
    ASSERT_TRUE(conn.Send(GetFrame(stream, path)));
    ASSERT_TRUE(conn.WaitForAnswer(stream));
    const Answer& a = conn.answer(stream);
    EXPECT_EQ(a.status, 200) << conn.hpack_error();
    EXPECT_EQ(a.body, EchoOf(path));
    EXPECT_EQ(a.Field("server"), "Torvel");
  }
  EXPECT_EQ(conn.hpack_error(), "");
  uint32_t max_frame = 16384;
  for (const auto& [id, value] : c.settings) {
    if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE) max_frame = value;
  }
  for (const H2Frame& f : conn.frames()) EXPECT_LE(f.payload.size(), max_frame) << Describe(f);
  EXPECT_TRUE(conn.RoundTrip());
  EXPECT_EQ(conn.Count(NGHTTP2_SETTINGS, kAck), 2u);
  EXPECT_FALSE(conn.Goaway().has_value()) << conn.DescribeFrames();
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceSettingsTest,
    testing::Values(
        SettingsCase{"Empty", {}},
        SettingsCase{"HeaderTableSizeZero", {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0}}},
        SettingsCase{"HeaderTableSizeSmall", {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 100}}},
        SettingsCase{"EnablePushZero", {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}},
        SettingsCase{"EnablePushOne", {{NGHTTP2_SETTINGS_ENABLE_PUSH, 1}}},
        SettingsCase{"MaxConcurrentStreamsZero", {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}}},
        SettingsCase{"InitialWindowSizeMaximum",
                     {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMaxWindow}}},
        SettingsCase{"MaxFrameSizeMinimum", {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}}},
        SettingsCase{"MaxFrameSizeMaximum", {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16777215}}},
        SettingsCase{"MaxHeaderListSize", {{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 100000}}},
        SettingsCase{"UnknownIdentifiers", {{0x00ff, 1}, {0xfffe, 0xffffffffu}}},
        // Processed in order: the last value counts.
        SettingsCase{"SameIdentifierTwice",
                     {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16777215},
                      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}}}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// ---- PING (6.7) --------------------------------------------------------------------------------

TEST(ConformancePing, AnsweredWithAckAndTheSamePayloadButAcksAreNot) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());

  const std::pair<std::string, uint8_t> pings[] = {
      {std::string(8, '\0'), 0},
      {std::string(8, '\xff'), 0},
      {"abcdefgh", 0},
      {"unknown!", 0xfe},  // every flag but ACK: unknown ones are ignored
  };
  std::string bytes;
  for (const auto& [payload, flags] : pings) bytes += Ping(payload, flags);
  // An acknowledgement is not answered.
  bytes += Ping("unasked!", kAck);
  ASSERT_TRUE(conn.Send(bytes));
  ASSERT_TRUE(conn.RoundTrip());

  std::vector<std::string> acked;
  for (const H2Frame& f : conn.frames()) {
    if (f.type != NGHTTP2_PING) continue;
    EXPECT_EQ(f.flags, kAck);
    EXPECT_EQ(f.stream_id, 0);
    acked.push_back(f.payload);
  }
  // In order, the RoundTrip's own last.
  ASSERT_EQ(acked.size(), std::size(pings) + 1) << conn.DescribeFrames();
  for (size_t i = 0; i < std::size(pings); ++i) EXPECT_EQ(acked[i], pings[i].first) << i;
  EXPECT_FALSE(conn.Goaway().has_value());
}

// ---- Flow control (6.9) ------------------------------------------------------------------------

struct FlowStep {
  std::string send;      // sent first (the request precedes the first step)
  size_t total;          // body octets that must have arrived then, and no more
  bool complete = false; // the answer is whole then
};

struct FlowCase {
  const char* name;
  Settings settings;
  size_t body;
  std::vector<FlowStep> steps;
};

class ConformanceFlowControlTest : public testing::TestWithParam<FlowCase> {};

// The server sends no more DATA than the client's windows allow, and picks
// up again as they open.
TEST_P(ConformanceFlowControlTest, DataStaysWithinTheWindows) {
  const FlowCase& c = GetParam();
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open(c.settings));
  const std::string path = "/size/" + std::to_string(c.body);
  ASSERT_TRUE(conn.Send(GetFrame(1, path)));
  // The head is not flow-controlled: it comes whatever the window.
  ASSERT_TRUE(conn.PumpUntil([&] { return conn.answer(1).status != 0; }, kPatience))
      << conn.DescribeFrames();
  EXPECT_EQ(conn.answer(1).status, 200);

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const FlowStep& step = c.steps[i];
    if (!step.send.empty()) {
      ASSERT_TRUE(conn.Send(step.send)) << "step " << i;
    }
    conn.PumpUntil([&] { return conn.answer(1).body.size() >= step.total || conn.closed(); },
                   kPatience);
    if (step.complete) {
      ASSERT_TRUE(conn.WaitForAnswer(1)) << "step " << i;
    } else {
      conn.PumpFor(kQuiet);  // time enough for anything more to arrive
    }
    const Answer& a = conn.answer(1);
    EXPECT_EQ(a.body.size(), step.total) << "step " << i << conn.DescribeFrames();
    EXPECT_EQ(a.complete, step.complete) << "step " << i;
    EXPECT_FALSE(a.reset.has_value()) << "step " << i;
  }
  EXPECT_EQ(conn.answer(1).body, Pattern(c.body));
  EXPECT_FALSE(conn.Goaway().has_value()) << conn.DescribeFrames();
  EXPECT_EQ(conn.hpack_error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceFlowControlTest,
    testing::Values(
        FlowCase{"StreamWindowOfOneOctet",
                 {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1}},
                 1000,
                 {{"", 1}, {WindowUpdate(1, 99), 100}, {WindowUpdate(1, 900), 1000, true}}},
        FlowCase{"StreamWindowOfZero",
                 {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
                 1000,
                 {{"", 0}, {WindowUpdate(1, 1000), 1000, true}}},
        // 6.9.2: a new initial window size moves the windows of open streams.
        FlowCase{"InitialWindowSizeRaisedLater",
                 {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
                 1000,
                 {{"", 0},
                  {MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 500}}), 500},
                  {MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}}), 1000,
                   true}}},
        // The connection window (65535, untouched by SETTINGS) binds too.
        FlowCase{"ConnectionWindow",
                 {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMaxWindow}},
                 100000,
                 {{"", 65535},
                  {WindowUpdate(0, 1000), 66535},
                  {WindowUpdate(0, 100000), 100000, true}}},
        // 6.9.2: a lowered initial size can leave a stream window negative;
        // nothing is sent until it is positive again.
        FlowCase{"NegativeStreamWindow",
                 {},
                 100000,
                 {{"", 65535},
                  {MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}) +
                       WindowUpdate(0, 100000) + WindowUpdate(1, 65535),
                   65535},
                  {WindowUpdate(1, 100), 65635},
                  {MakeSettingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}), 100000,
                   true}}}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// A request body far beyond the server's windows arrives whole: the server
// keeps opening them as it reads.
TEST(ConformanceFlowControl, RequestBodyBeyondTheWindowsArrivesWhole) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2Client client(server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string body = Pattern(5 * 1024 * 1024 + 3);
  int32_t stream =
      client.Submit(Req("POST", "/p", {{"content-length", std::to_string(body.size())}}), body);
  ASSERT_GT(stream, 0);
  H2Response response = client.Wait(stream, 60s);
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, EchoOf("/p", body.size()));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_TRUE(backend.requests()[0].body == body) << "the body arrived altered";
  EXPECT_GT(std::ranges::count_if(client.frames(),
                                  [](const H2Frame& f) {
                                    return f.type == NGHTTP2_WINDOW_UPDATE && f.stream_id != 0;
                                  }),
            0)
      << "no stream WINDOW_UPDATE";
}

// ---- Frame sizes the server sends (4.2) --------------------------------------------------------

class ConformanceServerFrameSizeTest : public testing::TestWithParam<uint32_t> {};

// No frame from the server exceeds the client's SETTINGS_MAX_FRAME_SIZE
// (0: not sent, 16384).
TEST_P(ConformanceServerFrameSizeTest, NoFrameAboveTheClientsMaximum) {
  const uint32_t max = GetParam();
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  Settings settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMaxWindow}};
  if (max != 0) settings.emplace_back(NGHTTP2_SETTINGS_MAX_FRAME_SIZE, max);
  ASSERT_TRUE(conn.Open(settings));
  const size_t size = 300000;
  ASSERT_TRUE(conn.Send(WindowUpdate(0, kMaxWindow - 65535) +
                        GetFrame(1, "/size/" + std::to_string(size))));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  EXPECT_EQ(conn.answer(1).body, Pattern(size));
  const uint32_t limit = max == 0 ? 16384 : max;
  for (const H2Frame& f : conn.frames()) EXPECT_LE(f.payload.size(), limit) << Describe(f);
}

INSTANTIATE_TEST_SUITE_P(Conformance, ConformanceServerFrameSizeTest,
                         testing::Values(0u, 16384u, 20000u, 1048576u, 16777215u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "MaxFrameSize" + std::to_string(info.param);
                         });

// ---- Stream concurrency (5.1.2) ----------------------------------------------------------------

// A HEADERS frame beyond the advertised 250 open streams may be refused with
// a stream error, PROTOCOL_ERROR or REFUSED_STREAM, so that it never reaches
// the backend and, once a stream closes, there is room again. A known
// departure: nghttp2 ends the connection, and its 250 streams, with GOAWAY
// PROTOCOL_ERROR instead.
TEST(ConformanceConcurrency, Departure_StreamAboveTheLimitIsRefused) {
  if (SkipDeparture("Departure_StreamAboveTheLimitIsRefused")) GTEST_SKIP() << "a known departure";
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());

  std::string bytes;
  for (int i = 0; i < kServerMaxConcurrentStreams; ++i) {
    bytes += GetFrame(1 + 2 * i, "/hold/" + std::to_string(i));
  }
  const int32_t extra = 1 + 2 * kServerMaxConcurrentStreams;
  bytes += GetFrame(extra, "/hold/extra");
  ASSERT_TRUE(conn.Send(bytes));

  ASSERT_TRUE(conn.PumpUntil([&] { return conn.answer(extra).reset.has_value() || conn.closed(); },
                             kPatience))
      << conn.DescribeFrames();
  std::optional<uint32_t> code = conn.answer(extra).reset;
  ASSERT_TRUE(code.has_value()) << conn.DescribeFrames();
  EXPECT_TRUE(*code == NGHTTP2_REFUSED_STREAM || *code == NGHTTP2_PROTOCOL_ERROR)
      << CodeName(*code);
  EXPECT_EQ(conn.answer(extra).status, 0);

  ASSERT_TRUE(backend.WaitForRequests(kServerMaxConcurrentStreams, 60s))
      << backend.requests().size();
  EXPECT_TRUE(conn.RoundTrip());
  EXPECT_EQ(conn.Count(NGHTTP2_RST_STREAM), 1u) << conn.DescribeFrames();
  EXPECT_EQ(backend.requests().size(), static_cast<size_t>(kServerMaxConcurrentStreams));
  for (const RecordedRequest& r : backend.requests()) EXPECT_NE(r.target, "/hold/extra");

  // The client closes one: a new stream is taken.
  ASSERT_TRUE(conn.Send(Rst(1, NGHTTP2_CANCEL) + GetFrame(extra + 2, "/a")));
  ASSERT_TRUE(conn.WaitForAnswer(extra + 2));
  EXPECT_EQ(conn.answer(extra + 2).status, 200);
  EXPECT_EQ(conn.answer(extra + 2).body, EchoOf("/a"));
  EXPECT_FALSE(conn.Goaway().has_value());
}

// ---- HTTP message exchange (8.1) ---------------------------------------------------------------

struct TrailerCase {
  const char* name;
  Fields trailers;
  bool end_stream;  // on the trailers' HEADERS
  bool answered;    // false: malformed, a PROTOCOL_ERROR
};

class ConformanceTrailerTest : public testing::TestWithParam<TrailerCase> {};

// HEADERS, DATA, then a trailer section in a HEADERS that ends the stream.
TEST_P(ConformanceTrailerTest, TrailerSection) {
  const TrailerCase& c = GetParam();
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  const std::string bytes = PostHead(1, "/t", 3) + Data(1, "abc") +
                            Headers(1, c.trailers, kEndHeaders | (c.end_stream ? kEndStream : 0));
  ASSERT_TRUE(conn.Send(bytes));
  if (!c.answered) {
    ExpectError(conn, Scope::kEither, 1, {kProtocolError}, 1);
    EXPECT_TRUE(backend.requests().empty());
    return;
  }
  ASSERT_TRUE(conn.WaitForAnswer(1));
  const Answer& a = conn.answer(1);
  EXPECT_FALSE(a.reset.has_value()) << conn.DescribeFrames();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, EchoOf("/t", 3));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, "abc");
  EXPECT_TRUE(conn.RoundTrip());
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceTrailerTest,
    testing::Values(
        TrailerCase{"Trailer", {{"x-checksum", "abc"}}, true, true},
        TrailerCase{"SeveralTrailers", {{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}}, true, true},
        TrailerCase{"EmptyTrailerSection", {}, true, true},
        // 8.1: a second HEADERS must end the stream.
        TrailerCase{"TrailerWithoutEndStream", {{"x-checksum", "abc"}}, false, false},
        // 8.1: pseudo-header fields never appear in trailers.
        TrailerCase{"PathInTrailer", {{":path", "/x"}}, true, false},
        TrailerCase{"MethodInTrailer", {{":method", "GET"}}, true, false},
        TrailerCase{"StatusInTrailer", {{":status", "200"}}, true, false},
        TrailerCase{"PseudoAfterARegularField", {{"x-a", "1"}, {":path", "/x"}}, true,
                    false},
        // 8.2.1: upper-case names are malformed.
        TrailerCase{"UpperCaseNameInTrailer", {{"X-Checksum", "abc"}}, true, false},
        // 8.2.2: fields that concern only the connection are malformed.
        TrailerCase{"ConnectionFieldInTrailer", {{"connection", "close"}}, true, false}),
    [](const testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

struct BodyPiece {
  size_t size;
  int pad = -1;  // >= 0: a padded frame with that much padding
};

struct BodyCase {
  const char* name;
  bool content_length;
  std::vector<BodyPiece> pieces;  // in order; END_STREAM goes on the last
  bool end_on_empty_frame;        // END_STREAM on an extra empty DATA frame instead
};

class ConformanceRequestBodyTest : public testing::TestWithParam<BodyCase> {};

// A request body spread over many DATA frames reaches the backend whole and
// in order; padding is left out of it.
TEST_P(ConformanceRequestBodyTest, ReachesTheBackendWhole) {
  const BodyCase& c = GetParam();
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  size_t total = 0;
  for (const BodyPiece& p : c.pieces) total += p.size;
  const std::string body = Pattern(total);
  std::string bytes =
      PostHead(1, "/p", c.content_length ? std::optional<size_t>(total) : std::nullopt);
  size_t at = 0;
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    const BodyPiece& p = c.pieces[i];
    const bool last = i + 1 == c.pieces.size() && !c.end_on_empty_frame;
    std::string chunk = body.substr(at, p.size);
    at += p.size;
    uint8_t flags = last ? kEndStream : 0;
    if (p.pad >= 0) {
      bytes += Data(1, Padded(chunk, static_cast<uint8_t>(p.pad)), flags | kPadded);
    } else {
      bytes += Data(1, chunk, flags);
    }
  }
  if (c.end_on_empty_frame) bytes += Data(1, "", kEndStream);
  ASSERT_TRUE(conn.Send(bytes));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  const Answer& a = conn.answer(1);
  EXPECT_FALSE(a.reset.has_value()) << conn.DescribeFrames();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, EchoOf("/p", total));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body.size(), total);
  EXPECT_TRUE(backend.requests()[0].body == body) << "the body arrived altered";
}

const std::vector<BodyPiece> kManyPieces = {{1},    {0},        {99},    {4000, 255}, {16384},
                                            {0, 7}, {20000, 0}, {12345}, {3}};

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceRequestBodyTest,
    testing::Values(
        BodyCase{"ManyFramesWithContentLength", true, kManyPieces, false},
        BodyCase{"ManyFramesEndingOnAnEmptyFrame", true, kManyPieces, true},
        BodyCase{"OneOctetFrames", true, std::vector<BodyPiece>(300, BodyPiece{1}), false},
        // content-length is optional in HTTP/2 (8.1.1): the DATA frames
        // carry the body either way.
        BodyCase{"ManyFramesWithoutContentLength", false, kManyPieces, false}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// The backend closes its idle connection while a request body is still on
// its way: the request goes out over a new connection once the body is in.
TEST(ConformanceRequestBody, BackendClosingDuringTheBodyIsRedialled) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  ASSERT_TRUE(conn.Send(GetFrame(1, "/first")));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  ASSERT_EQ(conn.answer(1).status, 200);

  ASSERT_TRUE(conn.Send(PostHead(3, "/late", 5) + Data(3, "ab")));
  conn.PumpFor(100ms);  // the handler has the entry and waits for the body
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (backend.CloseIdleConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(backend.WaitForOpenConnections(0, kPatience));
  conn.PumpFor(200ms);  // let the close arrive
  ASSERT_TRUE(conn.Send(Data(3, "cde", kEndStream)));
  ASSERT_TRUE(conn.WaitForAnswer(3));
  const Answer& a = conn.answer(3);
  EXPECT_FALSE(a.reset.has_value()) << conn.DescribeFrames();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, EchoOf("/late", 5));
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].body, "abcde");
}

// A client that sends "expect: 100-continue" may hold its body back until
// the server says to go on: it gets a 100 at once, then the final answer to
// the whole body. The expectation itself is not passed on, and a request
// that has no body to hold back gets no 100.
TEST(ConformanceRequestBody, ExpectContinueIsAnsweredWith100BeforeTheBody) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  const Fields expecting = {{"expect", "100-Continue"}, {"content-length", "5"}};
  ASSERT_TRUE(conn.Send(Headers(1, Req("POST", "/up", expecting), kEndHeaders)));
  ASSERT_TRUE(conn.PumpUntil([&] { return conn.answer(1).header_blocks > 0; }, kPatience))
      << conn.DescribeFrames();
  EXPECT_EQ(conn.answer(1).status, 100);
  EXPECT_FALSE(conn.answer(1).complete);
  EXPECT_TRUE(backend.requests().empty());

  ASSERT_TRUE(conn.Send(Data(1, "hello", kEndStream)));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  const Answer& a = conn.answer(1);
  EXPECT_FALSE(a.reset.has_value()) << conn.DescribeFrames();
  EXPECT_EQ(a.header_blocks, 2);  // the 100, then the final answer
  EXPECT_EQ(a.body, EchoOf("/up", 5));

  ASSERT_TRUE(conn.Send(Headers(3, Req("GET", "/get", {{"expect", "100-continue"}}))));
  ASSERT_TRUE(conn.WaitForAnswer(3));
  EXPECT_EQ(conn.answer(3).status, 200);
  EXPECT_EQ(conn.answer(3).header_blocks, 1);

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "hello");
  for (const RecordedRequest& r : requests) EXPECT_EQ(r.Header("Expect"), std::nullopt);
}

struct NoContentCase {
  const char* name;
  std::string method;
  std::string backend_answer;  // the whole HTTP/1.1 answer
  int status;
};

class ConformanceNoContentTest : public testing::TestWithParam<NoContentCase> {};

// An answer that has no content carries no DATA octets: the stream ends
// with the HEADERS frame or with an empty DATA frame.
TEST_P(ConformanceNoContentTest, NoDataOctets) {
  const NoContentCase& c = GetParam();
  FakeBackend backend([&](const RecordedRequest&) { return Action{.send = c.backend_answer}; });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  ASSERT_TRUE(conn.Send(Headers(1, Req(c.method, "/n"))));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  const Answer& a = conn.answer(1);
  EXPECT_TRUE(a.complete);
  EXPECT_FALSE(a.reset.has_value());
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, "");
  for (size_t length : a.data_lengths) EXPECT_EQ(length, 0u);
  EXPECT_TRUE(conn.RoundTrip());
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, ConformanceNoContentTest,
    testing::Values(
        NoContentCase{"HeadWithLength", "HEAD",
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
                      200},
        NoContentCase{"HeadWithoutLength", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                      200},
        NoContentCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        NoContentCase{"NotModified", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
                      304}),
    [](const testing::TestParamInfo<NoContentCase>& info) { return std::string(info.param.name); });

// ---- Server push (8.4) and GOAWAY from the client (6.8) ---------------------------------------

// Even with push enabled by the client, and answers that name other
// resources, the server never sends PUSH_PROMISE.
TEST(ConformancePush, NeverPromised) {
  FakeBackend backend([](const RecordedRequest&) {
    return FakeBackend::Respond(200, "<html><link rel=stylesheet href=/s.css></html>",
                                {{"Content-Type", "text/html"},
                                 {"Link", "</s.css>; rel=preload; as=style"}});
  });
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  H2ClientOptions options;
  options.settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 1}};
  H2Client client(server.port(), options);
  ASSERT_TRUE(client.ok()) << client.error();
  for (const char* path : {"/", "/page", "/other"}) {
    H2Response response = client.Wait(client.Get(path), kPatience);
    EXPECT_EQ(response.status, 200) << path;
  }
  client.PumpUntil([] { return false; }, kQuiet);
  EXPECT_FALSE(client.FirstFrame(NGHTTP2_PUSH_PROMISE).has_value());
  // Nor anything on a server-initiated (even) stream.
  for (const H2Frame& f : client.frames()) {
    EXPECT_EQ(f.stream_id % 2 == 0, f.stream_id == 0) << Describe(f);
  }
}

// A GOAWAY from the client does not cut short the stream it covers.
TEST(ConformanceGoaway, ClientGoawayLetsTheOpenStreamFinish) {
  FakeBackend backend(Serve);
  TestServer server(backend.address());
  ASSERT_TRUE(server.ok()) << server.error();
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Open());
  ASSERT_TRUE(conn.Send(GetFrame(1, "/slow") + Goaway(0, NGHTTP2_NO_ERROR)));
  ASSERT_TRUE(conn.WaitForAnswer(1));
  const Answer& a = conn.answer(1);
  EXPECT_TRUE(a.complete) << conn.DescribeFrames();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, EchoOf("/slow"));
  if (std::optional<H2Frame> goaway = conn.Goaway()) {
    EXPECT_EQ(goaway->error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  }
}

}  // namespace
}  // namespace testing_support
