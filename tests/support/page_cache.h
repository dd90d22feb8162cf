// Dropping a file's pages from memory, so that the next read of them must
// wait for the disk, and asking whether they are back.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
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

// A directory for scratch files whose pages can leave memory: the temporary
// directory, unless it is a file system kept in memory (Debian 13 mounts /tmp
// as tmpfs), then /var/tmp, else the working directory (the build tree).
inline std::string disk_scratch_dir() {
  const auto on_disk = [](const char* dir) {
    struct statfs fs{};
    return ::statfs(dir, &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
  };
  const char* tmp = std::getenv("TMPDIR");
  const char* first = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (on_disk(first)) return first;
  if (on_disk("/var/tmp")) return "/var/tmp";
  return ".";
}

inline bool evict_from_memory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool gone = evict_from_memory(fd);
  ::close(fd);
  return gone;
}

}  // namespace testing_support
