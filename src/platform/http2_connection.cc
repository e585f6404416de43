#include "platform/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/h2_request.h"
#include "platform/log.h"
#include "platform/memory_return.h"
#include "platform/response_completion.h"
#include "platform/router.h"
#include "platform/session_memory.h"

namespace platform {

namespace asio = boost::asio;
using asio::awaitable;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
constexpr auto kFirstSettingsTimeout = std::chrono::seconds(2);
constexpr size_t kClientPrefaceSize = 24;
// One TLS record's worth of decrypted input.
constexpr size_t kReadBufferSize = 16 * 1024;
// A reader that finds input waiting every time lets the worker's other
// connections run after this much.
constexpr size_t kReadBeforeYield = 256 * 1024;
// Output is gathered up to this size before one TLS write.
constexpr size_t kWriteBatchSize = 64 * 1024;
// How often a worker looks over its connections for quiet ones: a
// connection that has sent nothing and had no stream open through one whole
// period gives back its idle session pages.
constexpr auto kIdleSweepPeriod = std::chrono::seconds(1);

// The SETTINGS sent first, in this order, then the connection window raised
// from 65535 to 1048576 by a WINDOW_UPDATE of 983041.
constexpr std::array<nghttp2_settings_entry, 4> kServerSettings = {{
    {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
    {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)},
    {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
}};
constexpr int32_t kConnectionWindow = 1048576;

// One request stream. Shared by the connection's stream table (and, as a raw
// pointer, nghttp2's stream user data) and by the stream's handler
// coroutine; `closed` tells the handler that the stream is gone.
struct Stream {
  explicit Stream(int32_t stream_id) : id(stream_id) {}

  int32_t id;
  H2RequestBuilder builder;
  Request request;
  bool headers_done = false;
  bool closed = false;
  bool reset_by_us = false;  // RST_STREAM submitted: no answer may follow
  // An answer was submitted: request body bytes that still arrive (the
  // backend could not be reached, say) are no longer wanted, and not kept.
  bool answered = false;
  // The answer asked for the connection to end: GOAWAY once it is out.
  bool goaway_after_answer = false;

  // Request body, held whole.
  std::string body;
  int64_t body_received = 0;
  bool body_complete = false;
  bool body_failed = false;
  // Made by a body reader that has to wait, parked at max(); cancelled to
  // wake it.
  std::optional<asio::steady_timer> body_ready;

  void WakeBodyReader() {
    if (body_ready) body_ready->cancel();
  }

  // Response body, sent from `out_offset` by the data provider.
  std::string out_body;
  size_t out_offset = 0;

  asio::cancellation_signal cancel;
};

}  // namespace

class IdleSweep;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                  std::shared_ptr<const Handlers> handlers)
      : stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        remote_addr_(std::move(remote_addr)),
        handlers_(std::move(handlers)),
        deadline_(executor_) {}

  ~Http2Connection();

  void Start();
  // Called by the worker's idle sweep, between two of its looks.
  void SweepIdle();

 private:
  static const nghttp2_session_callbacks* Callbacks();
  static const nghttp2_option* Options();

  // Reads and hands the client's input to nghttp2 until the socket must be
  // waited for; the wait's completion (or a yield's) calls it again. An
  // idle connection thus waits with no coroutine frame: only the receive
  // that waits for input holds it.
  void ReadInput();
  void ReadUntilWait();
  // Reads on once the client has sent more.
  void AwaitInput();
  awaitable<void> WriteLoop();
  awaitable<void> WatchDeadlines();
  // Static, with `self` as a parameter, so the coroutine frame owns the
  // connection from the moment it is created.
  static awaitable<void> RunHandler(std::shared_ptr<Http2Connection> self,
                                    std::shared_ptr<Stream> stream);
  awaitable<BodyResult> ReadBody(std::shared_ptr<Stream> stream);
  // Nothing more will arrive: the body is whole, or never will be.
  bool BodySettled(const Stream& stream) const {
    return stream.body_complete || stream.body_failed || stream.closed || closed_;
  }
  static BodyResult TakeBody(Stream& stream);

  // Output is queued. It is written once the worker's current turn is
  // over, in one batch with whatever else the turn queues, by a flush
  // posted for it or by the writer if one is under way.
  void ScheduleFlush();
  // Writes what nghttp2 has now, unless a write is under way or nghttp2 is
  // running; the writer takes what the socket does not take.
  void FlushNow();
  // Starts the writer, unless it runs already.
  void StartWriter();
  enum class Output {
    kNothing,         // nghttp2 had nothing to send
    kSent,            // a batch went out whole, and nghttp2 had no more
    kSentMayBeMore,   // a full batch went out whole
    kBlocked,         // the socket did not take it all: unsent_ or the TLS stream holds the rest
    kFailed,          // nghttp2 or the socket failed: the connection ends
  };
  // One batch: nghttp2's frames, up to kWriteBatchSize, handed to the TLS
  // stream as far as the socket takes them without waiting.
  Output SendSomeOutput();
  // Closes the socket at once, and ends the streams.
  void Close();
  // Ends the streams and stops the loops, leaving the socket to the caller.
  void EndStreams();
  Stream* FindStream(int32_t stream_id);
  void ResetStream(Stream& stream, uint32_t error_code);
  void SubmitResponse(Stream& stream, Response& response);
  void SubmitLocalAnswer(Stream& stream, int status, HeaderMap header, std::string body);
  void OnRequestHeadersDone(Stream& stream, bool end_stream);
  void OnBodyComplete(Stream& stream);

  // nghttp2 callbacks, reached through one-line trampolines.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t stream_id, const uint8_t* data, size_t length);
  int OnStreamClose(int32_t stream_id, uint32_t error_code);
  ssize_t ReadResponseBody(int32_t stream_id, size_t length, uint32_t* flags);
  int SendResponseData(const nghttp2_frame* frame, const uint8_t* header, size_t length);

  std::shared_ptr<TlsStream> stream_;
  asio::any_io_executor executor_;
  std::string remote_addr_;
  std::shared_ptr<const Handlers> handlers_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;

  asio::steady_timer deadline_;    // preface and first-SETTINGS limits
  std::string unsent_;  // output OpenSSL could not take yet, for the writer
  // The batch being filled (while nghttp2 makes frames), for DATA payloads
  // added by SendResponseData.
  std::string* batch_ = nullptr;
  size_t bytes_received_ = 0;
  bool settings_received_ = false;
  bool closed_ = false;
  // Inside nghttp2_session_mem_recv or _mem_send, whose callbacks must not
  // start a write.
  bool in_session_ = false;

  // The session's memory, and what the idle sweep knows of the connection.
  SessionPages pages_;
  std::shared_ptr<IdleSweep> sweep_;
  friend class IdleSweep;
  Http2Connection* sweep_prev_ = nullptr;
  Http2Connection* sweep_next_ = nullptr;
  uint64_t batches_sent_ = 0;
  uint64_t batches_seen_by_sweep_ = 0;
  bool pages_given_back_ = false;
  // The writer runs (or is about to) only while output waits for room in
  // the socket, or for the connection's end; a flush is posted for output
  // queued while it does not.
  bool writer_running_ = false;
  bool flush_posted_ = false;
};

// The HTTP/2 connections of one worker thread, looked over every
// kIdleSweepPeriod while there are any. Used on that thread only (or, as
// the server shuts down, on the thread that destroys the worker's
// connections once it no longer runs).
class IdleSweep : public std::enable_shared_from_this<IdleSweep> {
 public:
  static std::shared_ptr<IdleSweep> ForThisThread() {
    thread_local std::shared_ptr<IdleSweep> sweep = std::make_shared<IdleSweep>();
    return sweep;
  }

  void Add(Http2Connection* connection, const asio::any_io_executor& executor) {
    connection->sweep_next_ = first_;
    if (first_ != nullptr) first_->sweep_prev_ = connection;
    first_ = connection;
    if (running_) return;
    running_ = true;
    asio::co_spawn(executor, Run(shared_from_this(), executor), asio::detached);
  }

  void Remove(Http2Connection* connection) {
    if (connection->sweep_prev_ != nullptr) {
      connection->sweep_prev_->sweep_next_ = connection->sweep_next_;
    } else if (first_ == connection) {
      first_ = connection->sweep_next_;
    }
    if (connection->sweep_next_ != nullptr) {
      connection->sweep_next_->sweep_prev_ = connection->sweep_prev_;
    }
    connection->sweep_prev_ = connection->sweep_next_ = nullptr;
  }

 private:
  // Ends once the worker has no connection left; the next one starts it
  // again.
  static awaitable<void> Run(std::shared_ptr<IdleSweep> self, asio::any_io_executor executor) {
    // Also when the worker's context is destroyed with the sweep waiting: a
    // context run later on the same thread starts one of its own.
    struct Ended {
      IdleSweep* sweep;
      ~Ended() { sweep->running_ = false; }
    } ended{self.get()};
    asio::steady_timer timer(executor);
    while (self->first_ != nullptr) {
      timer.expires_after(kIdleSweepPeriod);
      auto [ec] = co_await timer.async_wait(kAsTuple);
      if (ec) break;
      for (Http2Connection* c = self->first_; c != nullptr; c = c->sweep_next_) c->SweepIdle();
    }
    if (self->first_ == nullptr) ReturnThreadCache();
  }

  Http2Connection* first_ = nullptr;
  bool running_ = false;
};

Http2Connection::~Http2Connection() {
  if (sweep_) sweep_->Remove(this);
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Connection::SweepIdle() {
  const bool quiet = !closed_ && streams_.empty() && batches_sent_ == batches_seen_by_sweep_;
  batches_seen_by_sweep_ = batches_sent_;
  if (!quiet) {
    pages_given_back_ = false;
    return;
  }
  // Nothing runs nghttp2 while the sweep does: what the frame buffer holds
  // has been copied out.
  if (!pages_given_back_) pages_.ReleaseIdlePages();
  pages_given_back_ = true;
}

void Http2Connection::ScheduleFlush() {
  // A writer under way sends it after what it is sending.
  if (closed_ || flush_posted_ || writer_running_) return;
  flush_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->FlushNow();
  });
}

void Http2Connection::StartWriter() {
  // A writer under way looks for more output before it ends.
  if (writer_running_ || closed_) return;
  writer_running_ = true;
  // Through the executor: the caller finishes what it is doing first.
  asio::post(executor_, [self = shared_from_this()] {
    asio::co_spawn(self->executor_, [self]() { return self->WriteLoop(); },
                   LogStray("http2: unexpected exception"));
  });
}

// ---- nghttp2 glue ---------------------------------------------------------

const nghttp2_session_callbacks* Http2Connection::Callbacks() {
  static const nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          return static_cast<Http2Connection*>(self)->OnBeginHeaders(frame);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* self) {
          return static_cast<Http2Connection*>(self)->OnHeader(
              frame, {reinterpret_cast<const char*>(name), namelen},
              {reinterpret_cast<const char*>(value), valuelen});
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          return static_cast<Http2Connection*>(self)->OnFrameRecv(frame);
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                void* self) {
          return static_cast<Http2Connection*>(self)->OnDataChunk(stream_id, data, len);
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self) {
          return static_cast<Http2Connection*>(self)->OnStreamClose(stream_id, error_code);
        });
    // DATA payloads go from the answer's body straight into the output
    // batch, not through nghttp2's frame buffer first.
    nghttp2_session_callbacks_set_send_data_callback(
        cbs, [](nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
                nghttp2_data_source*, void* self) {
          return static_cast<Http2Connection*>(self)->SendResponseData(frame, header, length);
        });
    // An answer whose HEADERS cannot be sent (a header block above nghttp2's
    // 64 KiB, which clients would refuse anyway, and which in several
    // CONTINUATION frames would end the client's whole connection) would
    // leave the client waiting: reset that stream instead.
    nghttp2_session_callbacks_set_on_frame_not_send_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, int lib_error, void*) {
          if (frame->hd.type == NGHTTP2_HEADERS &&
              (lib_error == NGHTTP2_ERR_FRAME_SIZE_ERROR || lib_error == NGHTTP2_ERR_HEADER_COMP)) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_INTERNAL_ERROR);
          }
          return 0;
        });
    return cbs;
  }();
  return callbacks;
}

const nghttp2_option* Http2Connection::Options() {
  static const nghttp2_option* options = [] {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Request validation is ours: nghttp2 would reset streams that must be
    // answered 400 instead (connection-specific fields, a bad "te").
    nghttp2_option_set_no_http_messaging(opt, 1);
    // Rapid reset (CVE-2023-44487): nghttp2's token bucket, 1000 burst then
    // 33 per second, after which the connection is ended.
    nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
    // CONTINUATION floods (CVE-2024-27316): nghttp2 ends a connection whose
    // header block spans more frames than this; its default (8) would end
    // clients that send a header list we accept in frames of the smallest
    // size, 16 KiB, which they use until they have read our SETTINGS.
    constexpr size_t kMinMaxFrameSize = 16384;
    nghttp2_option_set_max_continuations(opt, kMaxHeaderListSize / kMinMaxFrameSize + 2);
    return opt;
  }();
  return options;
}

void Http2Connection::Start() {
  nghttp2_mem memory = pages_.Allocator();
  pages_.BeginCreation();
  nghttp2_session_server_new3(&session_, Callbacks(), this, Options(), &memory);
  pages_.EndCreation();
  sweep_ = IdleSweep::ForThisThread();
  sweep_->Add(this, executor_);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, kServerSettings.data(),
                          kServerSettings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  auto self = shared_from_this();
  const LogStray log_stray("http2: unexpected exception");
  // The writer starts first: our SETTINGS and WINDOW_UPDATE go out before
  // anything the client's first bytes (read at once, when already there)
  // make nghttp2 queue, such as the SETTINGS acknowledgement.
  writer_running_ = true;
  asio::co_spawn(executor_, [self]() { return self->WriteLoop(); }, log_stray);
  ReadInput();
  asio::co_spawn(executor_, [self]() { return self->WatchDeadlines(); }, log_stray);
}

Stream* Http2Connection::FindStream(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Connection::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session_, frame->hd.stream_id, stream.get());
  streams_.emplace(frame->hd.stream_id, std::move(stream));
  return 0;
}

int Http2Connection::OnHeader(const nghttp2_frame* frame, std::string_view name,
                              std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = FindStream(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (!stream->headers_done) {
    stream->builder.OnField(name, value);
    return 0;
  }
  // Trailers: checked, not kept. A malformed trailer section resets the
  // stream with PROTOCOL_ERROR (the code submitted here is the one sent).
  if (!H2RequestBuilder::IsValidTrailerField(name, value)) {
    ResetStream(*stream, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Connection::OnFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) settings_received_ = true;
      return 0;
    case NGHTTP2_HEADERS: {
      Stream* stream = FindStream(frame->hd.stream_id);
      if (stream == nullptr) return 0;
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (!stream->headers_done) {
        OnRequestHeadersDone(*stream, end_stream);
      } else if (!end_stream) {
        ResetStream(*stream, NGHTTP2_PROTOCOL_ERROR);  // trailers must end the stream
      } else {
        OnBodyComplete(*stream);
      }
      return 0;
    }
    case NGHTTP2_DATA: {
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
      Stream* stream = FindStream(frame->hd.stream_id);
      if (stream != nullptr) OnBodyComplete(*stream);
      return 0;
    }
    default:
      return 0;
  }
}

int Http2Connection::OnDataChunk(int32_t stream_id, const uint8_t* data, size_t length) {
  Stream* stream = FindStream(stream_id);
  if (stream == nullptr || stream->body_failed) return 0;
  stream->body_received += static_cast<int64_t>(length);
  if (stream->request.ContentLength >= 0 && stream->body_received > stream->request.ContentLength) {
    // More DATA than the declared content-length: malformed.
    ResetStream(*stream, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  if (stream->answered) return 0;
  stream->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

void Http2Connection::OnBodyComplete(Stream& stream) {
  if (stream.body_complete || stream.body_failed) return;
  if (stream.request.ContentLength >= 0 && stream.body_received != stream.request.ContentLength) {
    ResetStream(stream, NGHTTP2_PROTOCOL_ERROR);  // fewer bytes than declared
    return;
  }
  stream.body_complete = true;
  stream.WakeBodyReader();
}

int Http2Connection::OnStreamClose(int32_t stream_id, uint32_t) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
  stream->closed = true;
  if (stream->goaway_after_answer) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  if (!stream->body_complete) stream->body_failed = true;
  stream->WakeBodyReader();
  // Stops whatever the handler is waiting for (the body, the backend); the
  // handler then finds the stream closed and drops its answer.
  stream->cancel.emit(asio::cancellation_type::terminal);
  return 0;
}

void Http2Connection::ResetStream(Stream& stream, uint32_t error_code) {
  stream.reset_by_us = true;
  stream.body_failed = true;
  stream.WakeBodyReader();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
  // A request we reset is dead now, not when the reset has gone out: its
  // handler must not go on to forward what arrived of it.
  stream.cancel.emit(asio::cancellation_type::terminal);
}

void Http2Connection::OnRequestHeadersDone(Stream& stream, bool end_stream) {
  stream.headers_done = true;
  RequestVerdict verdict = stream.builder.Finish(end_stream, remote_addr_, stream.request);
  const bool expects_continue = stream.builder.ExpectsContinue();
  stream.builder = H2RequestBuilder();  // release what it held
  switch (verdict) {
    case RequestVerdict::kMalformed:
      ResetStream(stream, NGHTTP2_PROTOCOL_ERROR);
      return;
    case RequestVerdict::kBadRequest:
      SubmitLocalAnswer(stream, 400, {}, {});
      return;
    case RequestVerdict::kTooLarge: {
      HeaderMap header;
      header.Set("Content-Type", "text/html; charset=utf-8");
      SubmitLocalAnswer(stream, 431, std::move(header),
                        "<h1>HTTP Error 431</h1><p>Request Header Fields Too Large</p>");
      return;
    }
    case RequestVerdict::kOk:
      break;
  }
  if (end_stream) stream.body_complete = true;
  if (std::optional<RouterAnswer> answer = Route(stream.request)) {
    SubmitLocalAnswer(stream, answer->status, std::move(answer->header), std::move(answer->body));
    return;
  }

  // Every request that gets this far has its body read, so a client waiting
  // for leave to send it gets that at once, not after its own timeout (or
  // never: some wait for the 100 without one).
  if (expects_continue && !end_stream) {
    static char status_name[] = ":status", status_value[] = "100";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(status_name), reinterpret_cast<uint8_t*>(status_value),
                  sizeof status_name - 1, sizeof status_value - 1, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr);
  }

  // A request that is whole may be answered at once, without a coroutine
  // (a file from the tree, say).
  if (end_stream && handlers_->immediate) {
    Response response;
    bool answered = false;
    // Nothing may unwind through nghttp2's frames: a failure leaves the
    // request to the usual path.
    try {
      answered = handlers_->immediate(stream.request, response);
    } catch (const std::exception& e) {
      LogError(std::string("http2: handler failed: ") + e.what());
    }
    if (answered) {
      SubmitResponse(stream, response);
      return;
    }
  }

  std::shared_ptr<Stream> shared = streams_.at(stream.id);
  std::weak_ptr<Http2Connection> weak_self = weak_from_this();
  stream.request.ReadBody = [weak_self, weak_stream = std::weak_ptr<Stream>(shared)]()
      -> awaitable<BodyResult> {
    auto self = weak_self.lock();
    auto stream = weak_stream.lock();
    if (!self || !stream) co_return BodyResult{{}, std::make_error_code(std::errc::operation_canceled)};
    // Most requests (a GET) are whole when the handler starts.
    if (self->BodySettled(*stream)) co_return TakeBody(*stream);
    co_return co_await self->ReadBody(std::move(stream));
  };
  // The completion handler keeps the stream, and so the cancellation signal
  // bound to the coroutine, alive until the coroutine machinery has let go
  // of the slot.
  asio::co_spawn(executor_, RunHandler(shared_from_this(), shared),
                 asio::bind_cancellation_slot(stream.cancel.slot(), [shared](std::exception_ptr error) {
                   LogStray("http2: handler failed")(error);
                 }));
}

awaitable<BodyResult> Http2Connection::ReadBody(std::shared_ptr<Stream> stream) {
  while (!BodySettled(*stream)) {
    if (!stream->body_ready) {
      stream->body_ready.emplace(executor_, asio::steady_timer::time_point::max());
    }
    co_await stream->body_ready->async_wait(kAsTuple);
    stream->body_ready->expires_at(asio::steady_timer::time_point::max());
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return TakeBody(*stream);
}

BodyResult Http2Connection::TakeBody(Stream& stream) {
  BodyResult result;
  result.data = std::move(stream.body);
  stream.body.clear();
  if (!stream.body_complete) result.error = std::make_error_code(std::errc::operation_canceled);
  return result;
}

awaitable<void> Http2Connection::RunHandler(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Stream> stream) {
  // Cancellation is reported through error codes, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  Response response;
  bool failed = false;
  try {
    co_await self->handlers_->handler(stream->request, response);
  } catch (const std::exception& e) {
    // Memory ran out, most likely: the stream still gets its end.
    LogError(std::string("http2: handler failed: ") + e.what());
    failed = true;
  }
  // The client went away, or we reset the stream: drop the answer.
  if (stream->closed || stream->reset_by_us || self->closed_) co_return;
  if (failed) {
    self->SubmitLocalAnswer(*stream, 500, HeaderMap(), std::string());
  } else {
    self->SubmitResponse(*stream, response);
  }
  // The connection's one answer goes out at once; the answers of several
  // streams go together once the worker's turn is over.
  if (self->streams_.size() <= 1) {
    self->FlushNow();
  } else {
    self->ScheduleFlush();
  }
}

void Http2Connection::SubmitLocalAnswer(Stream& stream, int status, HeaderMap header,
                                        std::string body) {
  Response response;
  response.Header() = std::move(header);
  response.WriteHeader(status);
  if (!body.empty()) response.Write(std::move(body));
  SubmitResponse(stream, response);
}

void Http2Connection::SubmitResponse(Stream& stream, Response& response) {
  stream.answered = true;
  CompletedHead head =
      CompleteResponse(response, stream.request.Method == "HEAD", WireProtocol::kHttp2);
  char status[12];
  auto [status_end, status_ec] = std::to_chars(status, status + sizeof status, head.status);
  // nghttp2 copies names and values as the answer is submitted, so one
  // list serves every answer of the thread.
  thread_local std::vector<nghttp2_nv> nva;
  nva.clear();
  auto add = [](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(status, static_cast<size_t>(status_end - status)));
  for (const auto& [name, value] : head.fields) add(name, value);

  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, int32_t stream_id, uint8_t*, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
    return static_cast<Http2Connection*>(self)->ReadResponseBody(stream_id, length, flags);
  };
  if (head.send_body) stream.out_body = std::move(response.Body());
  int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                                   head.send_body ? &provider : nullptr);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
  // Graceful, and only once this answer has gone out whole: nghttp2 would
  // send a GOAWAY queued now ahead of the answer's DATA, and some clients
  // drop what follows a GOAWAY. Streams already started still finish.
  if (head.close_connection) stream.goaway_after_answer = true;
}

ssize_t Http2Connection::ReadResponseBody(int32_t stream_id, size_t length, uint32_t* flags) {
  Stream* stream = FindStream(stream_id);
  if (stream == nullptr || batch_ == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Only sizes the frame; SendResponseData, which nghttp2 calls next for
  // this frame, copies the bytes.
  size_t n = std::min(stream->out_body.size() - stream->out_offset, length);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->out_offset + n == stream->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Http2Connection::SendResponseData(const nghttp2_frame* frame, const uint8_t* header,
                                      size_t length) {
  Stream* stream = FindStream(frame->hd.stream_id);
  if (stream == nullptr || batch_ == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
  // A full batch goes out first; nghttp2 offers this frame again after.
  if (batch_->size() >= kWriteBatchSize) return NGHTTP2_ERR_WOULDBLOCK;
  batch_->append(reinterpret_cast<const char*>(header), 9);
  const size_t padding = frame->data.padlen;
  if (padding > 0) batch_->push_back(static_cast<char>(padding - 1));
  batch_->append(stream->out_body, stream->out_offset, length);
  if (padding > 1) batch_->append(padding - 1, '\0');
  stream->out_offset += length;
  if (stream->out_offset == stream->out_body.size()) std::string().swap(stream->out_body);
  return 0;
}

// ---- I/O loops ------------------------------------------------------------

void Http2Connection::ReadInput() {
  // Nothing may escape into the event loop: a failure here ends this
  // connection alone.
  try {
    ReadUntilWait();
  } catch (...) {
    LogStray("http2: unexpected exception")(std::current_exception());
    Close();
  }
}

void Http2Connection::ReadUntilWait() {
  // Decrypted input lands in one buffer per worker thread: it is handed to
  // nghttp2 before anything else runs on the thread, so an idle connection
  // holds no input buffer of its own.
  thread_local std::array<uint8_t, kReadBufferSize> input;
  size_t since_yield = 0;
  while (!closed_) {
    size_t n = 0;
    boost::system::error_code ec;
    const TlsStream::Want want = stream_->TryRead(input.data(), input.size(), n, ec);
    if (want == TlsStream::Want::kRead) {
      AwaitInput();
      return;
    }
    if (want == TlsStream::Want::kWrite) {
      // OpenSSL asks to write only while older output is waiting; once that
      // is out, the read is tried again.
      if (!stream_->HasPendingOutput()) continue;
      stream_->lowest_layer().async_wait(
          asio::ip::tcp::socket::wait_write,
          [self = shared_from_this()](boost::system::error_code wait_ec) {
            if (wait_ec) {
              self->Close();
            } else {
              self->ReadInput();
            }
          });
      return;
    }
    if (ec || closed_) break;
    const bool preface_was_pending = bytes_received_ < kClientPrefaceSize;
    bytes_received_ += n;
    in_session_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, input.data(), n);
    in_session_ = false;
    if (rv < 0) break;  // bad preface, flood, or a callback failure: nothing more to say
    // The preface is in: wake the deadline watch to start the SETTINGS limit.
    if (preface_was_pending && bytes_received_ >= kClientPrefaceSize) deadline_.cancel();
    if (!nghttp2_session_want_read(session_)) {
      // GOAWAY sent or received: the writer ends the connection once the
      // last frames are out.
      ScheduleFlush();
      return;
    }
    // A request that is forwarded queues nothing yet. (Output OpenSSL made
    // while reading, such as a KeyUpdate, is not left behind.)
    if (nghttp2_session_want_write(session_) || stream_->HasPendingOutput()) ScheduleFlush();
    if ((since_yield += n) >= kReadBeforeYield) {
      asio::post(executor_, [self = shared_from_this()] {
        self->stream_->ForgetDrained();
        self->ReadInput();
      });
      return;
    }
    if (stream_->InputDrained()) {
      AwaitInput();
      return;
    }
  }
  Close();
}

void Http2Connection::AwaitInput() {
  stream_->async_wait_input([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) {
      self->Close();
    } else {
      self->ReadInput();
    }
  });
}

Http2Connection::Output Http2Connection::SendSomeOutput() {
  // Output is gathered in one buffer per worker thread and written at once;
  // only what OpenSSL cannot take now is copied to the connection.
  thread_local std::string batch;
  batch.clear();
  batch_ = &batch;
  in_session_ = true;
  while (batch.size() < kWriteBatchSize) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      in_session_ = false;
      batch_ = nullptr;
      return Output::kFailed;
    }
    if (n == 0) break;
    batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  in_session_ = false;
  batch_ = nullptr;
  if (batch.empty()) return Output::kNothing;
  ++batches_sent_;
  size_t written = 0;
  while (written < batch.size()) {
    size_t n = 0;
    boost::system::error_code ec;
    if (stream_->TryWrite(batch.data() + written, batch.size() - written, n, ec) !=
        TlsStream::Want::kNothing) {
      break;
    }
    if (ec) return Output::kFailed;
    written += n;
  }
  if (written < batch.size()) {
    unsent_.assign(batch, written);
    return Output::kBlocked;
  }
  if (stream_->HasPendingOutput()) return Output::kBlocked;
  return batch.size() >= kWriteBatchSize ? Output::kSentMayBeMore : Output::kSent;
}

void Http2Connection::FlushNow() {
  if (closed_) return;
  // nghttp2's callbacks must not write.
  if (in_session_) return ScheduleFlush();
  // Behind output still on its way: the writer's turn.
  if (writer_running_ || !unsent_.empty() || stream_->HasPendingOutput()) {
    StartWriter();
    return;
  }
  for (;;) {
    switch (SendSomeOutput()) {
      case Output::kSentMayBeMore:
        continue;
      case Output::kNothing:
      case Output::kSent:
        break;
      case Output::kBlocked:
        StartWriter();
        return;
      case Output::kFailed:
        Close();
        return;
    }
    break;
  }
  // A GOAWAY went out last: the writer ends the connection.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) StartWriter();
}

awaitable<void> Http2Connection::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    // Output left by a write made outside this loop goes first.
    const Output output = unsent_.empty() ? SendSomeOutput() : Output::kBlocked;
    if (output == Output::kFailed) break;
    if (output == Output::kBlocked) {
      if (!unsent_.empty()) {
        boost::system::error_code ec = co_await stream_->WriteAll(asio::buffer(unsent_));
        std::string().swap(unsent_);
        if (ec) break;
      }
      // What the socket did not take goes out before more is made.
      if (stream_->HasPendingOutput() && co_await stream_->Flush()) break;
      continue;
    }
    if (output != Output::kNothing) continue;
    // Output OpenSSL made while reading (such as an alert) is not left
    // behind.
    if (stream_->HasPendingOutput()) {
      if (co_await stream_->Flush()) break;
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // All is said, a GOAWAY last: the client may still be reading what
      // went before it, and sending WINDOW_UPDATEs for it.
      EndStreams();
      co_await stream_->LingeringClose();
      co_return;
    }
    // All is out: what comes next is flushed without a writer, until the
    // socket is full again.
    writer_running_ = false;
    co_return;
  }
  Close();
}

awaitable<void> Http2Connection::WatchDeadlines() {
  auto self = shared_from_this();
  // Ends early (cancelled by the reader) when the preface arrives.
  if (bytes_received_ < kClientPrefaceSize) {
    deadline_.expires_after(kPrefaceTimeout);
    co_await deadline_.async_wait(kAsTuple);
  }
  if (closed_) co_return;
  if (bytes_received_ < kClientPrefaceSize) {
    Close();
    co_return;
  }
  // The preface came in time; its SETTINGS frame must follow within 2 s of
  // it. (Usually it arrived in the same read.)
  if (settings_received_) co_return;
  deadline_.expires_after(kFirstSettingsTimeout);
  co_await deadline_.async_wait(kAsTuple);
  if (!closed_ && !settings_received_) Close();
}

void Http2Connection::Close() {
  if (closed_) return;
  boost::system::error_code ignored;
  stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->lowest_layer().close(ignored);
  EndStreams();
}

void Http2Connection::EndStreams() {
  closed_ = true;
  deadline_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->body_failed = !stream->body_complete;
    stream->WakeBodyReader();
    stream->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
}

void ServeHttp2(std::shared_ptr<TlsStream> stream, std::string remote_addr,
                std::shared_ptr<const Handlers> handlers) {
  std::make_shared<Http2Connection>(std::move(stream), std::move(remote_addr), std::move(handlers))
      ->Start();
}

void RefuseHttp2(std::shared_ptr<TlsStream> stream) {
  // The server's SETTINGS, then GOAWAY(last stream 0, INADEQUATE_SECURITY).
  static constexpr uint8_t kFrames[] = {
      0, 0, 0, 0x4, 0, 0, 0, 0, 0,                          // SETTINGS, empty
      0, 0, 8, 0x7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc  // GOAWAY
  };
  auto executor = stream->get_executor();
  asio::co_spawn(
      executor,
      [stream]() -> awaitable<void> {
        // The client's preface is unread: a plain close could reset the
        // connection before the GOAWAY reached it.
        if (!co_await stream->WriteAll(asio::buffer(kFrames))) co_await stream->LingeringClose();
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
      },
      asio::detached);
}

}  // namespace platform
