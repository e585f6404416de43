/*
 * Checks that memory the program frees really leaves the allocator and the process. One test
 * compares the allocator in charge with the build's macro, one measures tcmalloc's thread cache
 * around a worker's frees, and one compares resident memory before and after a noted release. The
 * last needs its order kept: start the task, fill, free, note, then run the context again.
 */
#include "platform/memory_return.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

// Weak, so the test still links without tcmalloc; the address is then null and must be checked
// before a call.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace platform {
namespace {

// The second field of statm counts resident pages, hence the page size factor. A failed read gives
// 0, and a peak of 0 fails the comparison below.
size_t ResidentBytes() {
  long size = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The allocator the build links is the one that serves.
TEST(MemoryReturn, TheBuildsAllocatorIsInCharge) {
#ifdef TORVEL_TCMALLOC
  EXPECT_TRUE(TcmallocInCharge());
#else
  EXPECT_FALSE(TcmallocInCharge());
#endif
}

// A worker that has no connection left hands its cache of free blocks back.
TEST(MemoryReturn, AnIdleWorkersThreadCacheGoesBack) {
  if (!TcmallocInCharge() || MallocExtension_GetNumericProperty == nullptr) {
    GTEST_SKIP() << "glibc's per-thread cache holds a few blocks of each size only";
  }
  auto cached = [] {
    size_t bytes = 0;
    MallocExtension_GetNumericProperty("tcmalloc.current_total_thread_cache_bytes", &bytes);
    return bytes;
  };
  std::thread worker([&] {
    const size_t before = cached();
    std::vector<void*> blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(std::malloc(256));
    for (void* block : blocks) std::free(block);
    const size_t filled = cached();
    // The property sums the caches of all threads, so only growth over the baseline counts. The
    // blocks total 4096 * 256 bytes = 1 MiB.
    ASSERT_GT(filled, before + 64 * 1024) << "the worker's frees did not stay in its cache";
    ReturnThreadCache();
    EXPECT_LT(cached(), before + (filled - before) / 4)
        << before << " bytes cached before, " << filled << " with the worker's frees";
  });
  worker.join();
}

// After a burst of connections has ended, what they freed leaves the
// process at the task's next look, without waiting for more work.
TEST(MemoryReturn, FreedMemoryIsGivenBackOnceNoted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators hold freed memory back on purpose";
#endif
  boost::asio::io_context context;
  StartMemoryReturn(context.get_executor(), std::chrono::milliseconds(50));
  context.run_for(std::chrono::milliseconds(60));

  constexpr size_t kBlock = 1 << 20;
  constexpr size_t kBlocks = 48;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<volatile char*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    auto* block = static_cast<volatile char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    // One write per page makes it resident; untouched pages would not show in the peak.
    for (size_t at = 0; at < kBlock; at += page) block[at] = 1;
    blocks.push_back(block);
  }
  const size_t peak = ResidentBytes();
  for (volatile char* block : blocks) std::free(const_cast<char*>(block));
  NoteReleased();
  context.run_for(std::chrono::milliseconds(300));
  const size_t after = ResidentBytes();
  // More than half of the 48 MiB must go, so a drop of 24 MiB or less fails.
  EXPECT_LT(after + kBlocks * kBlock / 2, peak)
      << "resident " << peak / 1024 << " KiB with the blocks, " << after / 1024 << " KiB after";
}

}  // namespace
}  // namespace platform
