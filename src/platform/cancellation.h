// Cancellation checks for request coroutines.
#pragma once

#include <boost/asio/cancellation_state.hpp>

namespace platform {

// Used as `IsCancelled(co_await asio::this_coro::cancellation_state)`: the
// state is read from the calling coroutine's own frame, so the check costs
// no coroutine of its own.
inline bool IsCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace platform
