#include "platform/session_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

void Fill(void* block, size_t size, uint8_t seed) {
  auto* bytes = static_cast<uint8_t*>(block);
  // Steps of 7 run through all 256 byte values before repeating, so contents shifted by a few
  // bytes are noticed.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}

size_t ResidentPages(const void* block, size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<void*>(block), size, pages.data()), 0);
  size_t count = 0;
  for (unsigned char p : pages) count += p & 1;
  return count;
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
    // Leaves nonzero bytes behind, so that a calloc reusing this memory without clearing it fails
    // the count below.
    std::memset(dirty, 0xab, count * 8);
    mem->free(dirty, mem->mem_user_data);
    auto* block = static_cast<uint8_t*>(mem->calloc(count, 8, mem->mem_user_data));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + count * 8, 0), static_cast<long>(count * 8)) << count;
    mem->free(block, mem->mem_user_data);
  }
  // With a 64-bit size_t the product wraps to SIZE_MAX - 3, so it has to be checked before
  // multiplying. The malloc below overflows once a header is added to its size.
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

// Of a session's own blocks, pages that are all zero are given back, and
// pages holding anything are kept as they are.
TEST(SessionPages, ZeroPagesAreGivenBackAndOthersKept) {
  SessionPages pages;
  nghttp2_mem mem = pages.Allocator();
  const size_t page = MappedBlockSize();
  auto* block = static_cast<uint8_t*>(mem.malloc(3 * page, mem.mem_user_data));
  ASSERT_NE(block, nullptr);
  Fill(block, page, 5);                  // page 0: data
  std::memset(block + page, 9, page);    // page 1: written, then zero again
  std::memset(block + page, 0, page);
  block[2 * page + page - 1] = 1;        // page 2: one byte at its end
  ASSERT_EQ(ResidentPages(block, 3 * page), 3u);

  const size_t before = ReleasedIdlePages();
  EXPECT_EQ(pages.ReleaseIdlePages(), 1u);
  EXPECT_EQ(ReleasedIdlePages() - before, 1u);
  EXPECT_EQ(ResidentPages(block, 3 * page), 2u);
  EXPECT_EQ(pages.ReleaseIdlePages(), 0u);  // nothing more to give
  EXPECT_TRUE(Holds(block, page, 5));
  EXPECT_EQ(std::count(block + page, block + 2 * page, 0), static_cast<long>(page));
  EXPECT_EQ(block[3 * page - 1], 1);

  // A freed block is no longer the session's.
  mem.free(block, mem.mem_user_data);
  EXPECT_EQ(pages.ReleaseIdlePages(), 0u);
}

// A real nghttp2 server session, answering what a client session asks.
class PagedServer {
 public:
  explicit PagedServer(bool release) : release_(release) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_mem mem = pages_.Allocator();
    pages_.BeginCreation();
    nghttp2_session_server_new3(&session_, callbacks, this, nullptr, &mem);
    pages_.EndCreation();
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &settings, 1);
  }
  ~PagedServer() { nghttp2_session_del(session_); }

  bool KnowsFrameBuffer() const { return pages_.KnowsFrameBuffer(); }
  size_t released() const { return released_; }

  void Receive(const std::string& bytes) {
    ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything the session has to send; with `release`, the idle pages
  // are given back between every two calls.
  std::string Send() {
    std::string out;
    for (;;) {
      if (release_) released_ += pages_.ReleaseIdlePages();
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (release_) released_ += pages_.ReleaseIdlePages();
    return out;
  }

 private:
  // Each request is answered with a header block of several pages and a
  // body that goes through the frame buffer, padded.
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    const int32_t id = frame->hd.stream_id;
    static const std::string big(9000, 'v');
    const std::string tag = std::to_string(id);
    nghttp2_nv fields[] = {
        {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"x-big", (uint8_t*)big.data(), 5, big.size(), NGHTTP2_NV_FLAG_NO_INDEX},
        {(uint8_t*)"x-stream", (uint8_t*)tag.data(), 8, tag.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider body{};
    body.source.ptr = nullptr;
    body.read_callback = [](nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
      const size_t n = std::min<size_t>(length, 3000);
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(stream_id + i);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, id, fields, 3, &body);
    return 0;
  }

  SessionPages pages_;
  nghttp2_session* session_ = nullptr;
  bool release_;
  size_t released_ = 0;
};

std::string Drain(nghttp2_session* session) {
  std::string out;
  const uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

// The frame buffer's bytes are dead between two mem_send calls: a session
// whose idle pages are given back between every two of them sends, byte
// for byte, what one left alone sends, over rounds of requests whose
// answers fill several pages of it.
TEST(SessionPages, GivingBackBetweenSendsChangesNoByteSent) {
  PagedServer kept(false);
  PagedServer released(true);
  ASSERT_TRUE(released.KnowsFrameBuffer());

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* client = nullptr;
  ASSERT_EQ(nghttp2_session_client_new(&client, callbacks, nullptr), 0);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);

  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/r" + std::to_string(round) + "/" + std::to_string(i);
      nghttp2_nv request[] = {
          {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)":scheme", (uint8_t*)"https", 7, 5, NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)":authority", (uint8_t*)"example.test", 10, 12, NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)":path", (uint8_t*)path.data(), 5, path.size(), NGHTTP2_NV_FLAG_NONE},
      };
      ASSERT_GT(nghttp2_submit_request(client, nullptr, request, 4, nullptr, nullptr), 0);
    }
    const uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(round)};
    nghttp2_submit_ping(client, NGHTTP2_FLAG_NONE, ping);
    const std::string input = Drain(client);
    kept.Receive(input);
    released.Receive(input);
    const std::string expected = kept.Send();
    ASSERT_GT(expected.size(), 3 * 9000u) << round;
    ASSERT_EQ(released.Send(), expected) << "round " << round;
    ASSERT_EQ(nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(expected.data()),
                                       expected.size()),
              static_cast<ssize_t>(expected.size()));
  }
  // Every round's answers dirtied the frame buffer's pages again.
  EXPECT_GE(released.released(), 6u * 2);
  nghttp2_session_del(client);
}

}  // namespace
}  // namespace platform
