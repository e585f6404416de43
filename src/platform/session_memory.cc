#include "platform/session_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

bool IsPageAligned(const void* ptr) {
  return (reinterpret_cast<uintptr_t>(ptr) & (PageSize() - 1)) == 0;
}

// Precedes every block that comes from malloc; keeps the block 16-byte
// aligned, as malloc's are. Such a block never starts on a page boundary,
// where mapped blocks always do: that tells the two kinds apart.
struct alignas(16) BlockHeader {
  size_t size;
  // From the start of malloc's block to the start of ours.
  size_t offset;
};

size_t MappingLength(size_t size) {
  const size_t page = PageSize();
  return (size + page - 1) / page * page;
}

// The mapped blocks. Of those in use, their sizes by address, kept apart
// from the blocks so that noting a size writes to none of a block's pages.
// Freed ones are kept for the next session, so that a connection that
// comes and goes costs no mmap, madvise and munmap; a kept block holds the
// pages its last session wrote to, so few are kept, and memory return
// unmaps them. Mapped blocks are few (two per session), so one table under
// a lock serves every thread.
class MappedBlocks {
 public:
  MappedBlocks() { kept_.reserve(kKept); }

  // A kept block of `length` bytes, now in use with `size`, or nullptr.
  void* TakeKept(size_t length, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].second != length) continue;
      void* block = kept_[i].first;
      if (!AddLocked(block, size)) return nullptr;
      kept_[i] = kept_.back();
      kept_.pop_back();
      return block;
    }
    return nullptr;
  }
  bool Add(const void* block, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddLocked(block, size);
  }
  // The size of a block in use, or 0 for a block that is none of ours.
  size_t Find(const void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find(reinterpret_cast<uintptr_t>(block));
    return it == sizes_.end() ? 0 : it->second;
  }
  // Keeps a freed block, or unmaps it when enough are kept. A block that
  // is none of ours is left alone.
  void Free(void* block) {
    size_t length = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sizes_.find(reinterpret_cast<uintptr_t>(block));
      if (it == sizes_.end()) return;
      length = MappingLength(it->second);
      sizes_.erase(it);
      if (kept_.size() < kKept) {
        kept_.emplace_back(block, length);
        return;
      }
    }
    ::munmap(block, length);
  }
  void ReleaseKept() {
    // The pool keeps room for kKept blocks: Free may not allocate.
    std::vector<std::pair<void*, size_t>> released;
    try {
      released.reserve(kKept);
    } catch (const std::bad_alloc&) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released.swap(kept_);
    }
    for (const auto& [block, length] : released) ::munmap(block, length);
  }

 private:
  bool AddLocked(const void* block, size_t size) {
    try {
      sizes_.emplace(reinterpret_cast<uintptr_t>(block), size);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // The two blocks of each of 128 sessions: connections often end, and new
  // ones start, by the dozen.
  static constexpr size_t kKept = 256;
  std::mutex mutex_;
  std::unordered_map<uintptr_t, size_t> sizes_;
  std::vector<std::pair<void*, size_t>> kept_;
};

// Never destroyed: a session may be freed while static objects are.
MappedBlocks& mapped_blocks = *new MappedBlocks;

// A mapped block of `size` bytes, or nullptr when the kernel has none;
// `zeroed` tells whether its bytes are known to be zero (fresh mappings
// are, and none of their pages is resident yet).
void* MapBlock(size_t size, bool& zeroed) {
  const size_t length = MappingLength(size);
  zeroed = false;
  if (void* kept = mapped_blocks.TakeKept(length, size)) return kept;
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // The mappings of many sessions lie side by side and merge into one
  // area, which with transparent huge pages set to "always" would be
  // backed by 2 MiB pages, resident whole.
  ::madvise(block, length, MADV_NOHUGEPAGE);
  if (!mapped_blocks.Add(block, size)) {
    ::munmap(block, length);
    return nullptr;
  }
  zeroed = true;
  return block;
}

void* MallocBlock(size_t size) {
  if (size > SIZE_MAX - 2 * sizeof(BlockHeader)) return nullptr;
  size_t offset = sizeof(BlockHeader);
  auto* raw = static_cast<char*>(std::malloc(offset + size));
  if (raw != nullptr && IsPageAligned(raw + offset)) {
    // Rare: one header more moves the block off the page boundary.
    std::free(raw);
    raw = static_cast<char*>(std::malloc(2 * sizeof(BlockHeader) + size));
    if (raw != nullptr && IsPageAligned(raw + offset)) offset += sizeof(BlockHeader);
  }
  if (raw == nullptr) return nullptr;
  new (raw + offset - sizeof(BlockHeader)) BlockHeader{size, offset};
  return raw + offset;
}

void* AllocateBlock(size_t size, bool& zeroed) {
  zeroed = false;
  if (size >= MappedBlockSize()) {
    if (void* block = MapBlock(size, zeroed)) return block;
    zeroed = false;  // out of mappings: malloc below
  }
  return MallocBlock(size);
}

// The usable size of a block of ours.
size_t BlockSize(void* ptr) {
  if (IsPageAligned(ptr)) return mapped_blocks.Find(ptr);
  return (static_cast<BlockHeader*>(ptr) - 1)->size;
}

void* Allocate(size_t size, void*) {
  bool zeroed;
  return AllocateBlock(size, zeroed);
}

void Free(void* ptr, void*) {
  if (ptr == nullptr) return;
  if (IsPageAligned(ptr)) {
    mapped_blocks.Free(ptr);
    return;
  }
  const BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
  std::free(static_cast<char*>(ptr) - header->offset);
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
  void* moved = Allocate(size, user_data);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, std::min(size, BlockSize(ptr)));
  Free(ptr, user_data);
  return moved;
}

}  // namespace

size_t MappedBlockSize() { return PageSize(); }

void ReleaseKeptSessionMemory() { mapped_blocks.ReleaseKept(); }

nghttp2_mem* SessionMemory() {
  // nghttp2 takes a non-const pointer, and copies what it points to.
  static nghttp2_mem memory{nullptr, Allocate, Free, AllocateZeroed, Reallocate};
  return &memory;
}

}  // namespace platform
