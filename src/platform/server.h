// The TLS listener: binds the address, loads the certificate and key, and
// serves each accepted connection as HTTP/2 ("h2") or HTTP/1.x on one of the
// worker threads.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/http_types.h"

namespace platform {

struct ServerOptions {
  std::string listen;  // "host:port"; "[v6]:port"; ":port" for all interfaces
  std::string cert_file = "ssl/cert.pem";
  std::string key_file = "ssl/key.pem";
  unsigned workers = 0;  // 0: one per CPU this process may run on
};

// One worker per CPU in the process's affinity mask (so `taskset -c 0`
// gives one).
unsigned DefaultWorkerCount();

// "host:port" text of an endpoint, IPv6 hosts in brackets.
std::string FormatAddress(const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  // Binds `options.listen` first, then loads the certificate and the key,
  // then starts the workers. On failure returns no server and the error
  // text, which names the failing address or file. `immediate`, when set,
  // is offered every HTTP/2 request that is whole when its headers end,
  // before `handler`.
  static std::pair<std::unique_ptr<Server>, std::string> Start(const ServerOptions& options,
                                                               Handler handler,
                                                               ImmediateHandler immediate = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return local_endpoint_; }
  // Blocks until Stop() (for the process: forever).
  void Wait();
  // Stops accepting and stops the worker loops, then joins their threads.
  // The connections still open end when the server is destroyed.
  void Stop();

 private:
  Server() = default;
  void Run();

  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint local_endpoint_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<const Handlers> handlers_;
  bool stopped_ = false;
};

}  // namespace platform
