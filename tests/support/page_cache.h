// Dropping a file's pages from memory, so that the next read of them must
// wait for the disk, and asking whether they are back.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace testing_support {

// Writes the open file's dirty pages out and drops its clean ones. False
// when the pages stay (a file system that keeps everything in memory, such
// as tmpfs).
inline bool evict_from_memory(int fd) {
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // mincore(2) of a mapping tells whether the first page left.
  bool gone = false;
  if (void* map = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
    unsigned char vec = 1;
    gone = ::mincore(map, 1, &vec) == 0 && (vec & 1) == 0;
    ::munmap(map, 1);
  }
  return gone;
}

inline bool evict_from_memory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool gone = evict_from_memory(fd);
  ::close(fd);
  return gone;
}

}  // namespace testing_support
