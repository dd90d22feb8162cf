// Reads of open files that never keep an event loop waiting for a disk.
// Bytes in memory (the page cache) are read at once, by the one system call a
// plain pread(2) would be (preadv2 with RWF_NOWAIT); bytes that are not are
// read by a small pool of worker threads while the coroutine that asked
// waits, and it goes on on its own loop (await_callback). A file system that
// refuses RWF_NOWAIT is read plainly, where the caller is. Whoever calls
// keeps the descriptor, and the memory read into, until the task ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/task.h"

namespace http {

// What read_now found: `got` bytes read; `done` when nothing more is to be
// had (all came, the file ended, or a read failed), false when the rest is
// not in memory.
struct NowRead {
  std::size_t got = 0;
  bool done = true;
};

// Reads up to `length` bytes of `fd` from `offset` into `to`, as far as they
// are in memory.
NowRead read_now(int fd, std::uint64_t offset, std::size_t length, char* to);

// Reads `length` bytes of `fd` from `offset` into `to` on a worker; gives how
// many came (fewer when the file ended early or failed).
Task<std::size_t> read_elsewhere(int fd, std::uint64_t offset, std::size_t length, char* to);

// read_now, then read_elsewhere for what was not in memory: ready without a
// wait when all was.
Task<std::size_t> read_file(int fd, std::uint64_t offset, std::size_t length, char* to);

// Whether `length` bytes of `fd` from `offset` are in memory, so that a
// sendfile(2) of them finds them there: cachestat(2), and a read without
// waiting of the last byte (pages still being read count as cached); where
// the kernel has no cachestat, reads without waiting of the first and last
// byte. True where the system cannot tell.
bool in_memory(int fd, std::uint64_t offset, std::uint64_t length);

// Makes `length` bytes of `fd` from `offset` resident on a worker; done when
// they are in memory or cannot be read. The `ahead` bytes after them are
// asked for too, and come in meanwhile.
Task<void> bring_into_memory(int fd, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t ahead = 0);

namespace detail {
// in_memory by reads without waiting alone, as on kernels without cachestat(2).
bool in_memory_by_probe(int fd, std::uint64_t offset, std::uint64_t length);
}  // namespace detail

}  // namespace http
