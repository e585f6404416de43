// The allocator given to each nghttp2 session.
#pragma once

#include <nghttp2/nghttp2.h>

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

// Freed mapped blocks are kept for the sessions to come; this unmaps them
// (memory return calls it once connections have ended).
void ReleaseKeptSessionMemory();

}  // namespace platform
