#include "assets/file_body.h"

#include "http/file_reads.h"

namespace assets {
namespace {

// The transport reads a body of up to this many bytes into memory, by reads
// that never wait for a disk; only a longer one goes to sendfile.
constexpr std::uint64_t kReadByTransport = 4096;
// Long bodies go to sendfile this much at a time (the last window takes up to
// twice as much, so that no short tail is left): large enough that the check
// costs little beside the sending, small enough that one sendfile(2) of it
// keeps the loop from its other connections no longer than a worker takes
// to bring the next window in.
constexpr std::uint64_t kWindow = 512 * 1024;

// The window to send next when `length` bytes are left.
std::uint64_t window_at(std::uint64_t length) {
  return length < 2 * kWindow ? length : kWindow;
}

http::Task<bool> send_in_windows(http::ResponseWriter& w, int fd, std::uint64_t offset,
                                 std::uint64_t length, DescriptorCache::Handle* whole_file) {
  bool all_in_memory = true;
  while (length > 0) {
    const std::uint64_t n = window_at(length);
    if (!http::in_memory(fd, offset, n)) {
      all_in_memory = false;
      // The next window is asked for too, so that it comes in while this
      // one is sent.
      co_await http::bring_into_memory(fd, offset, n, window_at(length - n));
    }
    const bool sent = co_await w.send_file(fd, offset, n);
    if (!sent) co_return false;
    offset += n;
    length -= n;
  }
  if (all_in_memory && whole_file != nullptr) whole_file->mark_in_memory();
  co_return true;
}

}  // namespace

http::Task<bool> send_file_body(http::ResponseWriter& w, int fd, std::uint64_t offset,
                                std::uint64_t length, DescriptorCache::Handle* whole_file) {
  if (w.is_head() || length <= kReadByTransport ||
      (whole_file != nullptr && whole_file->in_memory_lately())) {
    return w.send_file(fd, offset, length);
  }
  return send_in_windows(w, fd, offset, length, whole_file);
}

}  // namespace assets
