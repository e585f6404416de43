// A backend for tests that run their own io_context: it accepts on
// 127.0.0.1 and answers every request on every connection with an empty
// 200, keeping each connection open until its client closes it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

struct AnsweringBackend {
  explicit AnsweringBackend(boost::asio::io_context& io);
  std::string Address() const;

  boost::asio::ip::tcp::acceptor acceptor;
  int accepted = 0;  // connections
  int requests = 0;  // request heads read

 private:
  boost::asio::awaitable<void> Accept();
  static boost::asio::awaitable<void> Answer(boost::asio::ip::tcp::socket socket, int* requests);
};

}  // namespace testing_support
