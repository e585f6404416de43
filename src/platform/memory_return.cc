#include "platform/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/session_memory.h"

// tcmalloc's, where the executable is linked with it (the release build);
// glibc's malloc is in charge otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" void MallocExtension_MarkThreadIdle() __attribute__((weak));

namespace platform {

namespace asio = boost::asio;

bool TcmallocInCharge() { return MallocExtension_ReleaseFreeMemory != nullptr; }

namespace {

std::atomic<uint64_t> released{0};

void ReturnFreePages() {
  if (TcmallocInCharge()) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

asio::awaitable<void> ReturnFreedMemory(asio::any_io_executor executor,
                                        std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(executor);
  uint64_t seen = released.load(std::memory_order_relaxed);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const uint64_t now = released.load(std::memory_order_relaxed);
    if (now == seen) continue;
    seen = now;
    ReleaseKeptSessionMemory();
    ReturnFreePages();
  }
}

}  // namespace

void NoteReleased() { released.fetch_add(1, std::memory_order_relaxed); }

void ReturnThreadCache() {
  // glibc's per-thread cache holds a few blocks of each size only.
  if (MallocExtension_MarkThreadIdle == nullptr) return;
  MallocExtension_MarkThreadIdle();
  NoteReleased();
}

void StartMemoryReturn(const asio::any_io_executor& executor,
                       std::chrono::steady_clock::duration interval) {
  // By default glibc shrinks a worker's heap (gives its top pages back) on
  // every free of a block of 64 KiB or more that leaves more than 128 KiB
  // free at the top, and maps and unmaps blocks from 128 KiB up each time:
  // a server that reads a 64 KiB file per request then faults the same
  // pages in again for every answer. This task returns freed memory
  // instead, so the allocator keeps it until then. (tcmalloc keeps freed
  // pages until asked.)
  if (!TcmallocInCharge()) {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  }
  asio::co_spawn(executor, ReturnFreedMemory(executor, interval), asio::detached);
}

}  // namespace platform
