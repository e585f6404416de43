// The allocator given to each nghttp2 session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace platform {

// Blocks of at least this size are mapped from the kernel.
inline constexpr size_t kMappedBlockSize = 16 * 1024;

// nghttp2 allocates a frame buffer of 16 KiB per session as the session is
// made, of which a connection that sends small frames, or none, writes a
// few hundred bytes. From malloc, that block mostly lands on memory other
// connections' handshakes have written to, and is resident whole; mapped
// from the kernel, only the pages written to count. Smaller blocks come from
// malloc as usual.
nghttp2_mem* SessionMemory();

}  // namespace platform
