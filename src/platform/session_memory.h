// The allocator given to each nghttp2 session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace platform {

// Blocks of at least this size (one page) are mapped from the kernel.
size_t MappedBlockSize();

// nghttp2 allocates a frame buffer of 16 KiB and a stream table of 4 KiB
// per session as the session is made. A connection that sends small frames
// writes a few hundred bytes of the first, and one that has not opened a
// stream yet leaves the second all zero. From malloc, such blocks mostly
// land on memory other connections' handshakes have written to, and are
// resident whole; mapped from the kernel, page-aligned and with their
// bookkeeping kept elsewhere, only the pages written to count. Smaller
// blocks come from malloc as usual.
nghttp2_mem* SessionMemory();

// One session's memory: the allocator above, noting which mapped blocks
// are the session's, so that the pages of an idle session can be given
// back. A connection that goes quiet after its first frames still holds the
// first page of its frame buffer, and, after its first streams, the page
// of its stream table that they were written to, all zero again once they
// are closed.
class SessionPages {
 public:
  SessionPages() = default;
  SessionPages(const SessionPages&) = delete;
  SessionPages& operator=(const SessionPages&) = delete;

  // The allocator to make the session with (nghttp2 copies it); this
  // object must outlive the session. Make the session between
  // BeginCreation and EndCreation: its output frame buffer is recognised as
  // the one block of a frame's size it allocates then.
  nghttp2_mem Allocator();
  void BeginCreation();
  void EndCreation();
  bool KnowsFrameBuffer() const { return frame_buffer_ != nullptr; }

  // Gives back the resident pages of the session's mapped blocks that
  // hold nothing it reads again: those of its frame buffer, whose bytes
  // are dead once nghttp2_session_mem_send has handed them out (so call
  // this between two such calls, on the session's thread), and any page
  // that is all zero. They come back zero-filled when next written to.
  // Returns how many pages were given back.
  size_t ReleaseIdlePages();

 private:
  friend struct SessionPagesAccess;
  void Note(void* block, size_t size);
  void Forget(void* block);

  struct Block {
    void* address = nullptr;
    size_t size = 0;
  };
  // A session has two or three mapped blocks; any beyond these are not
  // given back.
  static constexpr size_t kTracked = 4;
  std::array<Block, kTracked> blocks_{};
  void* frame_buffer_ = nullptr;
  bool creating_ = false;
  int frame_sized_in_creation_ = 0;
};

// Pages given back by ReleaseIdlePages since the process started, over all
// sessions.
size_t ReleasedIdlePages();

// Freed mapped blocks are kept for the sessions to come; this unmaps them
// (memory return calls it once connections have ended).
void ReleaseKeptSessionMemory();

}  // namespace platform
