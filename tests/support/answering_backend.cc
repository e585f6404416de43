/*
 * Serves HTTP with coroutines on the caller's io_context: one accepts connections and starts
 * another for each, which finds the ends of request heads and writes a fixed answer. Nothing is
 * accepted or answered unless that io_context is run.
 */
#include "support/answering_backend.h"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

namespace asio = boost::asio;

AnsweringBackend::AnsweringBackend(asio::io_context& io)
    : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
  asio::co_spawn(io, Accept(), asio::detached);
}

std::string AnsweringBackend::Address() const {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

asio::awaitable<void> AnsweringBackend::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor makes the pending accept fail, which ends this loop; connections
    // already accepted go on being served.
    if (ec) co_return;
    ++accepted;
    // The coroutine owns its socket but counts through a pointer into this object, which must
    // therefore outlive it.
    asio::co_spawn(acceptor.get_executor(), Answer(std::move(socket), &requests), asio::detached);
  }
}

asio::awaitable<void> AnsweringBackend::Answer(asio::ip::tcp::socket socket, int* requests) {
  static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string seen;
  // A string rather than an array in the coroutine's frame, which makes
  // GCC 12 with ASan warn falsely of a mismatched delete.
  std::string buffer(1024, '\0');
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    seen.append(buffer.data(), n);
    // One read may bring several heads or part of one: after "A\r\n\r\nB", A is answered and "B"
    // stays in `seen` for the next read.
    for (size_t end; (end = seen.find("\r\n\r\n")) != std::string::npos;) {
      seen.erase(0, end + 4);
      ++*requests;
      co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace testing_support
