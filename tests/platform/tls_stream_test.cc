#include "platform/tls_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/tls.h"
#include "support/h2_client.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::TlsConnection;

constexpr auto kPatience = 20s;

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

// ---- What the server side does after the handshake ----

asio::awaitable<std::string> WriteAllOf(TlsStream& stream, const std::string& data) {
  error_code ec = co_await stream.WriteAll(asio::buffer(data));
  co_return ec ? ec.message() : "ok";
}

asio::awaitable<std::string> ComposedWriteOf(TlsStream& stream, const std::string& data) {
  auto [ec, written] =
      co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  // A composed write completes once its bytes are out, not just encrypted.
  co_return written == data.size() && !stream.HasPendingOutput() ? "ok" : "not all out";
}

// Writes `data` with single attempts, as the HTTP/2 writer does: one call
// takes a whole piece; once the socket is full what it did not take waits
// in the stream, and the next piece is refused, untouched, until a flush
// has sent it. Then the same piece is offered again.
asio::awaitable<std::string> WriteInPiecesThroughAFullSocket(TlsStream& stream,
                                                             const std::string& data) {
  constexpr size_t kPiece = 64 * 1024;
  bool refused = false;
  for (size_t offset = 0; offset < data.size();) {
    const size_t size = std::min(kPiece, data.size() - offset);
    size_t n = 0;
    error_code ec;
    TlsStream::Want want = stream.TryWrite(data.data() + offset, size, n, ec);
    if (ec) co_return "write: " + ec.message();
    if (want == TlsStream::Want::kWrite) {
      if (!stream.HasPendingOutput()) co_return "refused with nothing waiting";
      refused = true;
      if (error_code flush_ec = co_await stream.Flush()) co_return "flush: " + flush_ec.message();
      continue;
    }
    if (want != TlsStream::Want::kNothing) co_return "asked to read";
    if (n != size) co_return "one call took " + std::to_string(n) + " of " + std::to_string(size);
    offset += n;
  }
  if (error_code ec = co_await stream.Flush()) co_return "flush: " + ec.message();
  co_return refused ? "ok" : "the socket never filled";
}

asio::awaitable<std::string> ReadUntilAll(TlsStream& stream, const std::string& data) {
  std::string got;
  std::string buffer(16384, '\0');
  while (got.size() < data.size()) {
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(buffer));
    if (ec) co_return "read: " + ec.message();
    if (n == 0 || n > buffer.size()) co_return "read returned " + std::to_string(n);
    got.append(buffer, 0, n);
  }
  co_return got == data ? "ok" : "altered";
}

asio::awaitable<std::string> ComposedEcho(TlsStream& stream, size_t size) {
  std::string got(size, '\0');
  auto [read_ec, read] =
      co_await asio::async_read(stream, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  if (read_ec || read != size) co_return "read: " + read_ec.message();
  auto [write_ec, written] =
      co_await asio::async_write(stream, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  if (write_ec || written != size) co_return "write: " + write_ec.message();
  co_return "ok";
}

asio::awaitable<std::string> ReadAfterThePeerLeft(TlsStream& stream) {
  std::string buffer(1024, '\0');
  auto [ec, n] = co_await stream.ReadSome(asio::buffer(buffer));
  if (!ec || n != 0) co_return "read after the peer left: " + std::to_string(n);
  stream.lowest_layer().close();
  size_t m = 0;
  error_code closed_ec;
  if (stream.TryRead(buffer.data(), buffer.size(), m, closed_ec) != TlsStream::Want::kNothing ||
      closed_ec != asio::error::bad_descriptor) {
    co_return "read on a closed socket: " + closed_ec.message();
  }
  if (stream.TryWrite("x", 1, m, closed_ec) != TlsStream::Want::kNothing ||
      closed_ec != asio::error::bad_descriptor) {
    co_return "write on a closed socket: " + closed_ec.message();
  }
  co_return "ok";
}

// Hands the turn between the server's script and the client: the client
// sends only after the server's handshake is over (so that no record comes
// in with the handshake's last read), and the script reads only once all
// is sent.
struct Handoff {
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> sent{false};

  static bool Await(const std::atomic<bool>& flag) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Reads `total` bytes with reads of at most `piece`, once the client has
// sent everything, and lists each read as "<bytes><d|.>": d when the stream
// said its input was drained, and each wait for input it asked for as "w ".
// A last read must then find the socket empty.
asio::awaitable<std::string> ReadNotingDrained(TlsStream& stream, size_t total, size_t piece,
                                               Handoff& handoff) {
  handoff.handshake_done = true;
  asio::steady_timer settle(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!handoff.sent.load() && std::chrono::steady_clock::now() < give_up) {
    settle.expires_after(5ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Sent on loopback is as good as arrived; a moment more for certainty.
  settle.expires_after(50ms);
  co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  std::string trace;
  std::string buffer(piece, '\0');
  size_t got = 0;
  while (got < total) {
    size_t n = 0;
    error_code ec;
    const TlsStream::Want want = stream.TryRead(buffer.data(), buffer.size(), n, ec);
    if (want == TlsStream::Want::kRead && trace.size() < 100) {
      trace += "w ";
      if (co_await stream.Wait(want)) co_return trace + " failed wait";
      continue;
    }
    if (want != TlsStream::Want::kNothing || ec) co_return trace + " stalled";
    got += n;
    trace += std::to_string(n) + (stream.InputDrained() ? "d " : ". ");
  }
  size_t n = 0;
  error_code ec;
  if (stream.TryRead(buffer.data(), buffer.size(), n, ec) != TlsStream::Want::kRead) {
    trace += "not empty at the end";
  }
  co_return trace;
}

// One server-side TlsStream on a worker thread, for one client connection.
// `script` runs on the stream after the handshake; its result is the test's
// to check.
class TlsStreamTest : public testing::Test {
 protected:
  using Script = std::function<asio::awaitable<std::string>(TlsStream&)>;

  void SetUp() override {
    ASSERT_EQ(testing_support::WriteTestCertificate(dir_.path()), "");
    TlsContextResult tls = MakeServerTlsContext(dir_.Join(testing_support::kCertFileName),
                                                dir_.Join(testing_support::kKeyFileName));
    ASSERT_TRUE(tls.context) << tls.error;
    tls_ = std::move(tls.context);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }

  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Accepts one connection, shakes hands and runs `script`; the future
  // holds what the script returned, or the handshake's failure.
  std::future<std::string> Serve(Script script) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    asio::co_spawn(io_, AcceptAndRun(acceptor_, tls_->native_handle(), script, done),
                   [done](std::exception_ptr error) {
                     if (error) done->set_value("exception");
                   });
    thread_ = std::thread([this] { io_.run(); });
    return result;
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  static asio::awaitable<void> AcceptAndRun(tcp::acceptor& acceptor, SSL_CTX* context,
                                            Script script,
                                            std::shared_ptr<std::promise<std::string>> done) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    TlsStream stream(std::move(socket), context);
    if (error_code ec = co_await stream.Handshake()) {
      done->set_value("handshake: " + ec.message());
      co_return;
    }
    done->set_value(co_await script(stream));
  }

  TempDir dir_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<asio::ssl::context> tls_;
  std::thread thread_;
};

// Far more than the socket buffers hold, to a client that starts reading
// late: the writer waits for room, resumes where it stopped, and every byte
// arrives in order; each way of writing completes only once all is out.
TEST_F(TlsStreamTest, LargeWriteToALateReaderArrivesWhole) {
  using Writer = asio::awaitable<std::string> (*)(TlsStream&, const std::string&);
  struct Case {
    const char* name;
    Writer writer;
  } cases[] = {
      {"WriteAll", &WriteAllOf},
      {"ComposedWrite", &ComposedWriteOf},
      {"PiecesThroughAFullSocket", &WriteInPiecesThroughAFullSocket},
  };
  const std::string data = Pattern(24 << 20);
  for (const Case& c : cases) {
    auto result = Serve([&](TlsStream& stream) { return c.writer(stream, data); });
    TlsConnection client(port(), {});
    ASSERT_TRUE(client.ok()) << client.error();
    std::this_thread::sleep_for(300ms);
    std::string in;
    ASSERT_TRUE(client.ReadUntil(in, [&](const std::string& s) { return s.size() >= data.size(); },
                                 kPatience))
        << c.name;
    EXPECT_TRUE(in == data) << c.name << ": the data arrived altered";
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), "ok") << c.name;
    TearDown();
    io_.restart();
  }
}

// Input arriving in pieces, with pauses: each read waits for the socket and
// returns what one record held.
TEST_F(TlsStreamTest, ReadsCollectPiecesAsTheyArrive) {
  const std::string data = Pattern(300000);
  auto result = Serve([&](TlsStream& stream) { return ReadUntilAll(stream, data); });
  TlsConnection client(port(), {});
  ASSERT_TRUE(client.ok()) << client.error();
  for (size_t sent = 0; sent < data.size(); sent += 70000) {
    ASSERT_TRUE(client.Send(std::string_view(data).substr(sent, 70000), kPatience));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

// Records whose bytes arrive in fragments, some smaller than what one wait
// for input reads and some larger: each is put together across waits, and
// the bytes come out whole and in order.
TEST_F(TlsStreamTest, RecordsArrivingInFragmentsArePutTogether) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
  } cases[] = {
      {"ByteByByte", 300, 1},
      {"SevenBytesAtATime", 3000, 7},
      {"JustOverOneWaitsRead", 40000, 513},
      {"SeveralWaitsReadsAtOnce", 100000, 5000},
  };
  for (const Case& c : cases) {
    const std::string data = Pattern(c.size);
    auto result = Serve([&](TlsStream& stream) { return ReadUntilAll(stream, data); });
    TlsConnection client(port(), {});
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.SendInPieces(data, c.piece, 1ms)) << c.name;
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), "ok") << c.name;
    TearDown();
    io_.restart();
  }
}

// The stream as an Asio stream (what Beast uses): composed reads and writes
// complete with the right counts.
TEST_F(TlsStreamTest, AsioComposedReadAndWriteEcho) {
  constexpr size_t kSize = 100000;
  auto result = Serve([](TlsStream& stream) { return ComposedEcho(stream, kSize); });
  TlsConnection client(port(), {});
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string data = Pattern(kSize);
  ASSERT_TRUE(client.Send(data, kPatience));
  std::string in;
  ASSERT_TRUE(client.ReadUntil(in, [&](const std::string& s) { return s.size() >= kSize; },
                               kPatience));
  EXPECT_TRUE(in == data);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

// A client that goes away ends a pending read with an error, and a stream
// whose socket we closed fails at once without reaching OpenSSL.
TEST_F(TlsStreamTest, PeerGoneThenClosedSocket) {
  auto result = Serve([](TlsStream& stream) { return ReadAfterThePeerLeft(stream); });
  {
    TlsConnection client(port(), {});
    ASSERT_TRUE(client.ok()) << client.error();
  }
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

// Input is drained only when the socket gave all it had and OpenSSL hands
// out nothing more: records still held after a read, or a socket holding
// more than one read takes, are not drained. The handshake's last read found
// the socket empty, so the first read asks for one wait, which has all the
// records at once; none after it.
TEST_F(TlsStreamTest, InputDrainedOnlyWhenNothingIsLeft) {
  struct Case {
    const char* name;
    std::vector<size_t> records;  // sent one by one
    size_t piece;
    const char* trace;
  } cases[] = {
      {"OneRecord", {100}, 1000, "w 100d "},
      {"ThreeRecordsReadOneByOne", {100, 100, 100}, 1000, "w 100. 100. 100d "},
      // More than the wait reads: the rest of the second record, and the
      // third, come from the socket.
      {"BeyondWhatTheWaitReads", {300, 300, 300}, 1000, "w 300. 300. 300d "},
      {"RecordReadInParts", {100}, 40, "w 40. 40. 20d "},
  };
  for (const Case& c : cases) {
    size_t total = 0;
    for (size_t r : c.records) total += r;
    Handoff handoff;
    auto result = Serve(
        [&](TlsStream& stream) { return ReadNotingDrained(stream, total, c.piece, handoff); });
    TlsConnection client(port(), {});
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(Handoff::Await(handoff.handshake_done)) << c.name;
    for (size_t r : c.records) ASSERT_TRUE(client.Send(Pattern(r), kPatience));
    handoff.sent = true;
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), c.trace) << c.name;
    TearDown();
    io_.restart();
  }
}

// More than OpenSSL reads from the socket at once: never drained before the
// last read. (At the last one it may not say so either: when OpenSSL asked
// for just what the socket held, that read was not short.)
TEST_F(TlsStreamTest, InputBeyondOneSocketReadIsNotDrained) {
  constexpr size_t kTotal = 64 * 1024;
  Handoff handoff;
  auto result =
      Serve([&](TlsStream& stream) { return ReadNotingDrained(stream, kTotal, 16384, handoff); });
  TlsConnection client(port(), {});
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(Handoff::Await(handoff.handshake_done));
  ASSERT_TRUE(client.Send(Pattern(kTotal), kPatience));
  handoff.sent = true;
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const std::string trace = result.get();
  const size_t drained = trace.find("d ");
  EXPECT_TRUE(drained == std::string::npos || drained == trace.size() - 2) << trace;
  EXPECT_EQ(trace.find("stalled"), std::string::npos) << trace;
  // One wait, before the first read; the rest is read as it is asked for.
  EXPECT_TRUE(trace.starts_with("w ")) << trace;
  EXPECT_EQ(trace.find("w ", 1), std::string::npos) << trace;
  EXPECT_EQ(trace.find("not empty"), std::string::npos) << trace;
}

}  // namespace
}  // namespace platform
