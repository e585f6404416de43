#include "proxy_pass/model.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy_pass {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> AsyncLock::Acquire() {
  // A free lock is taken at once, without a trip through the scheduler. A
  // released lock with waiters has already been handed to the first of
  // them, so this cannot overtake anyone.
  if (channel_.try_send(boost::system::error_code{})) {
    Enter();
    co_return boost::system::error_code{};
  }
  auto [ec] = co_await channel_.async_send(boost::system::error_code{},
                                           asio::as_tuple(asio::use_awaitable));
  if (!ec) Enter();
  co_return ec;
}

void AsyncLock::Enter() {
  std::lock_guard lock(mutex_);
  inside_ = true;
  holder_thread_ = std::this_thread::get_id();
}

void AsyncLock::Release() {
  {
    std::lock_guard lock(mutex_);
    inside_ = false;
  }
  channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace proxy_pass
