/*
 * Sizes an empty file with ftruncate, writes just its last bytes, and unlinks it if sizing,
 * writing or closing fails.
 */
#include "support/huge_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

bool MakeSparseFile(const std::string& path, uint64_t size, std::string_view tail) {
  if (tail.size() > size) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // For size 100 and a 4-byte tail the write starts at 96 and ends exactly at byte 100.
  const auto offset = static_cast<off_t>(size - tail.size());
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
            ::pwrite(fd, tail.data(), tail.size(), offset) == static_cast<ssize_t>(tail.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace testing_support
