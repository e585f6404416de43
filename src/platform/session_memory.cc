#include "platform/session_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {

// Precedes every block; keeps the block 16-byte aligned, as malloc's are.
struct alignas(16) BlockHeader {
  size_t size;
  bool mapped;
};

void* Allocate(size_t size, void*) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  const size_t total = sizeof(BlockHeader) + size;
  void* block = nullptr;
  bool mapped = false;
  if (size >= kMappedBlockSize) {
    block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapped = block != MAP_FAILED;
    if (mapped) {
      // The mappings of many sessions lie side by side and merge into one
      // area, which with transparent huge pages set to "always" would be
      // backed by 2 MiB pages, resident whole.
      ::madvise(block, total, MADV_NOHUGEPAGE);
    } else {
      block = nullptr;  // out of mappings: malloc below
    }
  }
  if (block == nullptr) block = std::malloc(total);
  if (block == nullptr) return nullptr;
  return new (block) BlockHeader{size, mapped} + 1;
}

void Free(void* ptr, void*) {
  if (ptr == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  if (header->mapped) {
    ::munmap(header, sizeof(BlockHeader) + header->size);
  } else {
    std::free(header);
  }
}

void* AllocateZeroed(size_t count, size_t size, void* user_data) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* ptr = Allocate(count * size, user_data);
  // Mapped pages are zero already, and are not touched here.
  if (ptr != nullptr && !(static_cast<BlockHeader*>(ptr) - 1)->mapped) {
    std::memset(ptr, 0, count * size);
  }
  return ptr;
}

void* Reallocate(void* ptr, size_t size, void* user_data) {
  if (ptr == nullptr) return Allocate(size, user_data);
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  if (!header->mapped && size < kMappedBlockSize) {
    void* block = std::realloc(header, sizeof(BlockHeader) + size);
    if (block == nullptr) return nullptr;
    header = static_cast<BlockHeader*>(block);
    header->size = size;
    return header + 1;
  }
  void* moved = Allocate(size, user_data);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, std::min(size, header->size));
  Free(ptr, user_data);
  return moved;
}

}  // namespace

nghttp2_mem* SessionMemory() {
  // nghttp2 takes a non-const pointer, and copies what it points to.
  static nghttp2_mem memory{nullptr, Allocate, Free, AllocateZeroed, Reallocate};
  return &memory;
}

}  // namespace platform
