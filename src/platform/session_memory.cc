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

// Mapped blocks freed on this thread, kept for the next session: a
// connection that comes and goes then costs no mmap, madvise and munmap.
// A kept block holds the pages its last session wrote to, so few are kept.
class KeptMappings {
 public:
  ~KeptMappings() {
    for (size_t i = 0; i < count_; ++i) ::munmap(blocks_[i], sizes_[i]);
  }
  void* Take(size_t total) {
    for (size_t i = count_; i-- > 0;) {
      if (sizes_[i] != total) continue;
      void* block = blocks_[i];
      --count_;
      blocks_[i] = blocks_[count_];
      sizes_[i] = sizes_[count_];
      return block;
    }
    return nullptr;
  }
  bool Keep(void* block, size_t total) {
    if (count_ == kKept) return false;
    blocks_[count_] = block;
    sizes_[count_] = total;
    ++count_;
    return true;
  }

 private:
  static constexpr size_t kKept = 32;
  void* blocks_[kKept] = {};
  size_t sizes_[kKept] = {};
  size_t count_ = 0;
};

thread_local KeptMappings kept_mappings;

// A block of `size` usable bytes; `zeroed` tells whether its bytes are known
// to be zero (fresh mappings are).
void* AllocateBlock(size_t size, bool& zeroed) {
  zeroed = false;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  const size_t total = sizeof(BlockHeader) + size;
  void* block = nullptr;
  bool mapped = false;
  if (size >= kMappedBlockSize) {
    block = kept_mappings.Take(total);
    if (block != nullptr) {
      mapped = true;
    } else {
      block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      mapped = block != MAP_FAILED;
      if (mapped) {
        zeroed = true;
        // The mappings of many sessions lie side by side and merge into one
        // area, which with transparent huge pages set to "always" would be
        // backed by 2 MiB pages, resident whole.
        ::madvise(block, total, MADV_NOHUGEPAGE);
      } else {
        block = nullptr;  // out of mappings: malloc below
      }
    }
  }
  if (block == nullptr) block = std::malloc(total);
  if (block == nullptr) return nullptr;
  return new (block) BlockHeader{size, mapped} + 1;
}

void* Allocate(size_t size, void*) {
  bool zeroed;
  return AllocateBlock(size, zeroed);
}

void Free(void* ptr, void*) {
  if (ptr == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  if (header->mapped) {
    const size_t total = sizeof(BlockHeader) + header->size;
    if (!kept_mappings.Keep(header, total)) ::munmap(header, total);
  } else {
    std::free(header);
  }
}

void* AllocateZeroed(size_t count, size_t size, void*) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  bool zeroed;
  void* ptr = AllocateBlock(count * size, zeroed);
  // Fresh mappings are zero already, and are not touched here.
  if (ptr != nullptr && !zeroed) std::memset(ptr, 0, count * size);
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
