#include "platform/server.h"

#include <sched.h>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http1_connection.h"
#include "platform/http2_connection.h"
#include "platform/log.h"
#include "platform/memory_return.h"
#include "platform/open_file_cache.h"
#include "platform/tls.h"

namespace platform {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint8_t kTlsHandshakeRecord = 0x16;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Splits "host:port"; the host may be bracketed or empty.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// A connection whose first byte is an ASCII upper-case letter is taken for a
// plain-text HTTP request ("GET /", "POST ...").
bool LooksLikePlainHttp(uint8_t first) { return first >= 'A' && first <= 'Z'; }

awaitable<void> HandleConnection(tcp::socket socket, tcp::endpoint remote, asio::ssl::context& tls,
                                 std::shared_ptr<const Handlers> handlers) {
  boost::system::error_code ec;
  std::string remote_addr = FormatAddress(remote);
  socket.set_option(tcp::no_delay(true), ec);

  // The end of a connection frees its buffers: a chance to give memory back.
  std::shared_ptr<TlsStream> stream(new TlsStream(std::move(socket), tls.native_handle()),
                                    [](TlsStream* ended) {
                                      delete ended;
                                      NoteReleased();
                                    });
  // From the accept, the handshake gets as long as the preface gets after
  // it: a client that connects and stalls holds its descriptor no longer.
  auto handshake_done = std::make_shared<bool>(false);
  asio::steady_timer deadline(stream->get_executor());
  deadline.expires_after(kHandshakeTimeout);
  deadline.async_wait([weak = std::weak_ptr<TlsStream>(stream),
                       handshake_done](boost::system::error_code wait_ec) {
    if (wait_ec || *handshake_done) return;
    if (std::shared_ptr<TlsStream> stalled = weak.lock()) {
      boost::system::error_code ignored;
      stalled->lowest_layer().close(ignored);
    }
  });

  tcp::socket& tcp_socket = stream->lowest_layer();
  // The first bytes tell TLS from the rest; the handshake takes them as
  // they are. (Nothing: the client left, or the socket failed.)
  auto [wait_ec] = co_await stream->async_wait_input(kAsTuple);
  if (wait_ec || stream->UnreadInput().empty()) co_return;
  const auto first = static_cast<uint8_t>(stream->UnreadInput().front());
  // A read that found the ClientHello at once leaves the readiness event
  // that announced it queued behind us; the handshake's first wait for the
  // client would take it and wake for nothing (a failed read). Let it pass
  // first.
  co_await asio::post(tcp_socket.get_executor(), asio::use_awaitable);
  if (first != kTlsHandshakeRecord) {
    if (LooksLikePlainHttp(first)) {
      // The lingering close below has limits of its own; the handshake's
      // would cut it short under a client still sending its request.
      *handshake_done = true;
      auto [write_ec, written] =
          co_await asio::async_write(tcp_socket, asio::buffer(kPlainHttpAnswer), kAsTuple);
      // The rest of the request is unread: a plain close could reset the
      // connection before the answer reached the client.
      if (!write_ec) co_await stream->LingeringClose();
      co_return;
    } else {
      LogError("http: TLS handshake error from " + remote_addr +
               ": first record does not look like a TLS handshake");
    }
    tcp_socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }

  boost::system::error_code handshake_ec = co_await stream->Handshake();
  *handshake_done = true;
  if (handshake_ec) {
    LogError("http: TLS handshake error from " + remote_addr + ": " + handshake_ec.message());
    stream->lowest_layer().close(ec);
    co_return;
  }
  SSL* ssl = stream->native_handle();
  if (NegotiatedProtocol(ssl) == "h2") {
    if (!MeetsHttp2Security(ssl)) {
      RefuseHttp2(std::move(stream));
      co_return;
    }
    ServeHttp2(std::move(stream), std::move(remote_addr), std::move(handlers));
  } else {
    ServeHttp1(std::move(stream), std::move(remote_addr), std::move(handlers));
  }
}

}  // namespace

unsigned DefaultWorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

std::string FormatAddress(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::pair<std::unique_ptr<Server>, std::string> Server::Start(const ServerOptions& options,
                                                              Handler handler,
                                                              ImmediateHandler immediate) {
  std::unique_ptr<Server> server(new Server());
  const std::string listen_error = "listen tcp " + options.listen + ": ";
  unsigned workers = options.workers != 0 ? options.workers : DefaultWorkerCount();
  for (unsigned i = 0; i < workers; ++i) {
    server->workers_.push_back(std::make_unique<asio::io_context>(1));
  }

  // 1. Bind and listen.
  std::string host, port;
  if (!SplitHostPort(options.listen, host, port)) {
    return {nullptr, listen_error + "missing port in address"};
  }
  boost::system::error_code ec;
  tcp::resolver resolver(*server->workers_[0]);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return {nullptr, listen_error + "lookup " + host + ": " + ec.message()};
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(*server->workers_[0]);
  if (acceptor->open(endpoint.protocol(), ec); ec) {
    return {nullptr, listen_error + "socket: " + ec.message()};
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) return {nullptr, listen_error + "bind: " + ec.message()};
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return {nullptr, listen_error + "listen: " + ec.message()};
  }
  server->local_endpoint_ = acceptor->local_endpoint(ec);
  server->acceptor_ = std::move(acceptor);

  // 2. Certificate chain, then key.
  TlsContextResult tls = MakeServerTlsContext(options.cert_file, options.key_file);
  if (!tls.error.empty()) return {nullptr, tls.error};
  server->tls_ = std::move(tls.context);
  server->handlers_ = std::make_shared<const Handlers>(Handlers{std::move(handler), std::move(immediate)});

  server->Run();
  return {std::move(server), std::string()};
}

void Server::Run() {
  // The acceptor lives on worker 0 and deals sockets round-robin.
  asio::co_spawn(
      *workers_[0],
      [this]() -> awaitable<void> {
        size_t next = 0;
        asio::steady_timer backoff(acceptor_->get_executor());
        auto delay = std::chrono::milliseconds(5);
        for (;;) {
          asio::io_context& worker = *workers_[next];
          next = (next + 1) % workers_.size();
          // The accept gives the peer's address (no getpeername call).
          tcp::endpoint remote;
          auto [ec, socket] = co_await acceptor_->async_accept(worker, remote, kAsTuple);
          if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
          if (ec) {
            // Out of descriptors and the like: say so, wait a little, go on.
            LogError("http: Accept error: " + ec.message() + "; retrying in " +
                     std::to_string(delay.count()) + "ms");
            backoff.expires_after(delay);
            co_await backoff.async_wait(kAsTuple);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
          }
          delay = std::chrono::milliseconds(5);
          asio::co_spawn(worker, HandleConnection(std::move(socket), remote, *tls_, handlers_),
                         LogStray("http: unexpected exception"));
        }
      },
      LogStray("http: the accept loop ended"));

  StartMemoryReturn(workers_[0]->get_executor());

  const size_t kept_files = OpenFileCache::CapacityFor(static_cast<unsigned>(workers_.size()));
  for (auto& worker : workers_) {
    threads_.emplace_back([context = worker.get(), kept_files] {
      // Each worker keeps the files it reads open (destroyed before the
      // context, whose handlers it has).
      OpenFileCache files(kept_files, context);
      ThreadFileCacheScope use_files(&files);
      auto guard = asio::make_work_guard(*context);
      // An exception out of a handler ends that handler's work alone; the
      // worker goes on with everything else it runs.
      for (;;) {
        try {
          context->run();
          break;
        } catch (const std::exception& e) {
          LogError(std::string("http: a handler failed: ") + e.what());
        }
      }
    });
  }
}

void Server::Wait() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::post(*workers_[0], [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  });
  for (auto& worker : workers_) worker->stop();
  Wait();
}

Server::~Server() {
  Stop();
  // Connections still pending in the contexts are destroyed here, while the
  // TLS context they refer to is still alive.
  acceptor_.reset();
  // In order: worker 0 holds the accept operation, whose pending socket
  // belongs to another worker.
  for (auto& worker : workers_) worker.reset();
}

}  // namespace platform
