#include "platform/session_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {
namespace {

void Fill(void* block, size_t size, uint8_t seed) {
  auto* bytes = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}

bool Holds(const void* block, size_t size, uint8_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Growing and shrinking across the mapping threshold, both ways, keeps the
// contents, and every block is writable to its full size.
TEST(SessionMemory, ReallocateKeepsContentsAcrossTheThreshold) {
  nghttp2_mem* mem = SessionMemory();
  const size_t mapped = MappedBlockSize();
  const size_t sizes[] = {1, 100, mapped - 1, mapped, mapped + 1, 100000, 64};
  for (size_t from : sizes) {
    for (size_t to : sizes) {
      void* block = mem->malloc(from, mem->mem_user_data);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
      Fill(block, from, static_cast<uint8_t>(from));
      block = mem->realloc(block, to, mem->mem_user_data);
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(Holds(block, std::min(from, to), static_cast<uint8_t>(from)))
          << from << " -> " << to;
      Fill(block, to, 1);
      mem->free(block, mem->mem_user_data);
    }
  }
  mem->free(nullptr, mem->mem_user_data);
  void* fresh = mem->realloc(nullptr, 10, mem->mem_user_data);
  ASSERT_NE(fresh, nullptr);
  mem->free(fresh, mem->mem_user_data);
}

TEST(SessionMemory, CallocIsZeroAndRefusesOverflow) {
  nghttp2_mem* mem = SessionMemory();
  for (size_t count : {size_t{1}, size_t{10}, size_t{5000}}) {
    // Reuse memory that held something first, for the small case.
    void* dirty = mem->malloc(count * 8, mem->mem_user_data);
    std::memset(dirty, 0xab, count * 8);
    mem->free(dirty, mem->mem_user_data);
    auto* block = static_cast<uint8_t*>(mem->calloc(count, 8, mem->mem_user_data));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + count * 8, 0), static_cast<long>(count * 8)) << count;
    mem->free(block, mem->mem_user_data);
  }
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);
  EXPECT_EQ(mem->malloc(SIZE_MAX - 4, mem->mem_user_data), nullptr);
}

// Blocks from malloc and mapped ones are told apart by their address: a
// mapped block starts on a page, one from malloc never does.
TEST(SessionMemory, SmallBlocksNeverStartOnAPage) {
  nghttp2_mem* mem = SessionMemory();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  for (size_t i = 0; i < 20000; ++i) {
    const size_t size = 1 + (i * 37) % (MappedBlockSize() - 1);
    void* block = mem->malloc(size, mem->mem_user_data);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    ASSERT_NE(reinterpret_cast<uintptr_t>(block) % page, 0u) << size;
    blocks.push_back(block);
  }
  for (void* block : blocks) mem->free(block, mem->mem_user_data);
  void* mapped = mem->malloc(MappedBlockSize(), mem->mem_user_data);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) % page, 0u);
  mem->free(mapped, mem->mem_user_data);
}

// The point of mapping: pages of a large block count only once written, and
// a zeroed one (nghttp2's stream table) costs nothing until it is.
TEST(SessionMemory, UnwrittenPagesAreNotResident) {
  nghttp2_mem* mem = SessionMemory();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto resident = [&](const void* block, size_t size) {
    std::vector<unsigned char> pages((size + page - 1) / page);
    EXPECT_EQ(::mincore(const_cast<void*>(block), size, pages.data()), 0);
    size_t count = 0;
    for (unsigned char p : pages) count += p & 1;
    return count;
  };
  // Blocks freed earlier are kept for reuse, pages written: let them go,
  // so that the blocks below are fresh mappings.
  ReleaseKeptSessionMemory();

  auto* table = static_cast<uint8_t*>(mem->calloc(page / 16, 16, mem->mem_user_data));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(resident(table, page), 0u);
  EXPECT_EQ(std::count(table, table + page, 0), static_cast<long>(page));

  const size_t size = 8 * page;
  auto* block = static_cast<uint8_t*>(mem->malloc(size, mem->mem_user_data));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(resident(block, size), 0u);
  block[0] = 1;
  EXPECT_EQ(resident(block, size), 1u);
  std::memset(block, 2, size);
  EXPECT_EQ(resident(block, size), 8u);

  mem->free(block, mem->mem_user_data);
  mem->free(table, mem->mem_user_data);
}

// A freed mapped block serves the next session's block of that size, and
// leaves the process when kept blocks are let go of.
TEST(SessionMemory, KeptBlocksAreReusedThenUnmapped) {
  nghttp2_mem* mem = SessionMemory();
  const size_t size = 4 * MappedBlockSize();
  auto* block = static_cast<uint8_t*>(mem->malloc(size, mem->mem_user_data));
  ASSERT_NE(block, nullptr);
  std::memset(block, 3, size);
  mem->free(block, mem->mem_user_data);
  auto* again = static_cast<uint8_t*>(mem->calloc(1, size, mem->mem_user_data));
  EXPECT_EQ(again, block);
  EXPECT_EQ(std::count(again, again + size, 0), static_cast<long>(size));
  mem->free(again, mem->mem_user_data);

  ReleaseKeptSessionMemory();
  std::vector<unsigned char> pages(4);
  errno = 0;
  EXPECT_EQ(::mincore(block, size, pages.data()), -1);
  EXPECT_EQ(errno, ENOMEM);  // no longer mapped
}

}  // namespace
}  // namespace platform
