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

// For a worker thread that has no connection left: its share of the
// allocator's cached free blocks (tcmalloc keeps megabytes per thread) goes
// back to the shared pool, and from there, at the task's next look, to the
// system. The thread takes a new cache when it next allocates.
void ReturnThreadCache();

// Whether tcmalloc is the process's allocator (the executable links it)
// rather than glibc's malloc.
bool TcmallocInCharge();

// Starts the task on `executor`; it ends with the executor's context.
void StartMemoryReturn(const boost::asio::any_io_executor& executor,
                       std::chrono::steady_clock::duration interval = std::chrono::seconds(5));

}  // namespace platform
