#include "platform/memory_return.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform {
namespace {

size_t ResidentBytes() {
  long size = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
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
    for (size_t at = 0; at < kBlock; at += page) block[at] = 1;
    blocks.push_back(block);
  }
  const size_t peak = ResidentBytes();
  for (volatile char* block : blocks) std::free(const_cast<char*>(block));
  NoteReleased();
  context.run_for(std::chrono::milliseconds(300));
  const size_t after = ResidentBytes();
  EXPECT_LT(after + kBlocks * kBlock / 2, peak)
      << "resident " << peak / 1024 << " KiB with the blocks, " << after / 1024 << " KiB after";
}

}  // namespace
}  // namespace platform
