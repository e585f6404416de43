#include "server/serve_root.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// MD5 of "<serial in hex>-<client address>", the same whether made afresh or
// kept from an earlier answer, including serials that share a kept slot and
// one serial asked for with another address.
TEST(TraceId, SameTextWhetherMadeOrKept) {
  struct Case {
    uint64_t serial;
    const char* client_addr;
    const char* id;
  } cases[] = {
      {0xff, "127.0.0.1:5000", "a9010d99d1f24acc12b3d28202739ba3"},
      {0xff, "127.0.0.1:5000", "a9010d99d1f24acc12b3d28202739ba3"},
      {0x13f, "127.0.0.1:5000", "2230cfd2f5df97368fbcbfe67a68e8a6"},  // 0xff + 64
      {0xff, "[::1]:443", "2bb116a8ed86f28846abf6aeed6a2cd6"},
      {0xff, "127.0.0.1:5000", "a9010d99d1f24acc12b3d28202739ba3"},
      {0, "a", "e7c7bb0de50a3e38cbdc0fc4a2c28d6b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TraceId(c.serial, c.client_addr), c.id) << c.serial << " " << c.client_addr;
  }
}

}  // namespace
}  // namespace server
