#include "platform/session_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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

}  // namespace

// The allocator's callbacks; `user_data` is the session's SessionPages, or
// nullptr for the shared allocator.
struct SessionPagesAccess {
  static void* Allocate(size_t size, void* user_data) {
    bool zeroed;
    return Noted(AllocateBlock(size, zeroed), size, user_data);
  }

  static void Free(void* ptr, void* user_data) {
    if (ptr == nullptr) return;
    if (IsPageAligned(ptr)) {
      if (user_data != nullptr) static_cast<SessionPages*>(user_data)->Forget(ptr);
      mapped_blocks.Free(ptr);
      return;
    }
    const BlockHeader* header = static_cast<BlockHeader*>(ptr) - 1;
    std::free(static_cast<char*>(ptr) - header->offset);
  }

  static void* AllocateZeroed(size_t count, size_t size, void* user_data) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    bool zeroed;
    void* ptr = AllocateBlock(count * size, zeroed);
    // Fresh mappings are zero already, and are not touched here.
    if (ptr != nullptr && !zeroed) std::memset(ptr, 0, count * size);
    return Noted(ptr, count * size, user_data);
  }

  static void* Reallocate(void* ptr, size_t size, void* user_data) {
    if (ptr == nullptr) return Allocate(size, user_data);
    void* moved = Allocate(size, user_data);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, ptr, std::min(size, BlockSize(ptr)));
    Free(ptr, user_data);
    return moved;
  }

 private:
  static void* Noted(void* block, size_t size, void* user_data) {
    if (block != nullptr && user_data != nullptr && IsPageAligned(block)) {
      static_cast<SessionPages*>(user_data)->Note(block, size);
    }
    return block;
  }
};

namespace {

std::atomic<size_t> released_idle_pages{0};

// nghttp2 frames its output in one buffer with room for the largest
// payload a peer must accept before SETTINGS raise it, 16 KiB.
constexpr size_t kFramePayloadSize = 16384;

bool PageIsZero(const void* page, size_t size) {
  const auto* words = static_cast<const uint64_t*>(page);
  uint64_t any = 0;
  for (size_t i = 0; i < size / sizeof(uint64_t); ++i) any |= words[i];
  return any == 0;
}

}  // namespace

nghttp2_mem SessionPages::Allocator() {
  return nghttp2_mem{this, SessionPagesAccess::Allocate, SessionPagesAccess::Free,
                     SessionPagesAccess::AllocateZeroed, SessionPagesAccess::Reallocate};
}

void SessionPages::BeginCreation() {
  creating_ = true;
  frame_sized_in_creation_ = 0;
  frame_buffer_ = nullptr;
}

void SessionPages::EndCreation() {
  creating_ = false;
  // Anything but exactly one such block is not the layout this relies on:
  // then nothing is taken for the frame buffer.
  if (frame_sized_in_creation_ != 1) frame_buffer_ = nullptr;
}

void SessionPages::Note(void* block, size_t size) {
  Block* free_slot = nullptr;
  for (Block& b : blocks_) {
    if (b.address == nullptr) {
      free_slot = &b;
      break;
    }
  }
  const bool frame_sized = creating_ && size >= kFramePayloadSize;
  if (frame_sized) ++frame_sized_in_creation_;
  if (free_slot == nullptr) return;
  *free_slot = Block{block, size};
  if (frame_sized) frame_buffer_ = block;
}

void SessionPages::Forget(void* block) {
  if (block == frame_buffer_) frame_buffer_ = nullptr;
  for (Block& b : blocks_) {
    if (b.address == block) b = Block{};
  }
}

size_t SessionPages::ReleaseIdlePages() {
  const size_t page = PageSize();
  size_t released = 0;
  for (const Block& block : blocks_) {
    if (block.address == nullptr) continue;
    auto* start = static_cast<unsigned char*>(block.address);
    const size_t pages = MappingLength(block.size) / page;
    const bool dead = block.address == frame_buffer_;
    // Residency in chunks of a few pages; a run of pages to give back is
    // given back in one call.
    constexpr size_t kChunk = 16;
    std::array<unsigned char, kChunk> resident{};
    size_t run_start = 0;
    size_t run_length = 0;
    auto flush = [&] {
      if (run_length == 0) return;
      if (::madvise(start + run_start * page, run_length * page, MADV_DONTNEED) == 0) {
        released += run_length;
      }
      run_length = 0;
    };
    for (size_t first = 0; first < pages; first += kChunk) {
      const size_t count = std::min(kChunk, pages - first);
      if (::mincore(start + first * page, count * page, resident.data()) != 0) {
        flush();
        break;
      }
      for (size_t i = 0; i < count; ++i) {
        const size_t at = first + i;
        const bool give_back = (resident[i] & 1) && (dead || PageIsZero(start + at * page, page));
        if (!give_back) {
          flush();
          continue;
        }
        if (run_length == 0) run_start = at;
        ++run_length;
      }
    }
    flush();
  }
  released_idle_pages.fetch_add(released, std::memory_order_relaxed);
  return released;
}

size_t ReleasedIdlePages() { return released_idle_pages.load(std::memory_order_relaxed); }


size_t MappedBlockSize() { return PageSize(); }

void ReleaseKeptSessionMemory() { mapped_blocks.ReleaseKept(); }

nghttp2_mem* SessionMemory() {
  // nghttp2 takes a non-const pointer, and copies what it points to.
  static nghttp2_mem memory{nullptr, SessionPagesAccess::Allocate, SessionPagesAccess::Free,
                            SessionPagesAccess::AllocateZeroed, SessionPagesAccess::Reallocate};
  return &memory;
}

}  // namespace platform
