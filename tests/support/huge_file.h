// Files larger than one read, or than memory, without the disk they name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Makes `path` a sparse file of `size` bytes that ends with `tail`. False
// when the file system will not hold a file that large.
bool MakeSparseFile(const std::string& path, uint64_t size, std::string_view tail);

// Beyond the machine's memory, yet a size ext4 and tmpfs hold as a sparse
// file.
inline constexpr uint64_t kBeyondMemory = uint64_t{2} << 40;

}  // namespace testing_support
