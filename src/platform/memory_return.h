// Giving freed memory back to the system.
//
// The allocator keeps what connections free for reuse, and a burst of
// connections that then goes away leaves most of that memory resident,
// scattered between chunks still in use. A task looks every few seconds
// whether anything large was freed since its last look (a connection ended)
// and, if so, asks the allocator to return the free pages. In return the
// allocator is told not to shrink its heaps on every large free.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace platform {

// Called when something large (a client or backend connection) was freed.
void NoteReleased();

// Starts the task on `executor`; it ends with the executor's context.
void StartMemoryReturn(const boost::asio::any_io_executor& executor,
                       std::chrono::steady_clock::duration interval = std::chrono::seconds(5));

}  // namespace platform
