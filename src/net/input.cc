#include "net/input.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace net {

http::Task<ReadStatus> Input::read_more(std::size_t max_total, bool may_park) {
  // Answers held back must not wait for bytes that may never come.
  if (out_.holds_batch()) {
    const bool flushed = co_await out_.flush();
    if (!flushed) co_return ReadStatus::kError;
  }
  // No event has come since the socket was last seen empty: park at once
  // instead of making a read that would only say EAGAIN.
  if (may_park && buffer_.empty() && !socket_.may_read()) {
    buffer_.trim();
    co_return ReadStatus::kIdle;
  }
  if (!buffer_.make_room(max_total)) co_return ReadStatus::kFull;
  while (true) {
    if (!socket_.may_read()) {
      // Nothing to read: wait without holding a buffer when none is in use.
      const bool was_empty = buffer_.empty();
      if (was_empty) buffer_.trim();
      if (was_empty && may_park) co_return ReadStatus::kIdle;
      out_.uncork();
      co_await socket_.readable();
      if (was_empty && !buffer_.make_room(max_total)) co_return ReadStatus::kFull;
    }
    const std::size_t room = buffer_.room();
    const ssize_t n = ::read(fd(), buffer_.write_ptr(), room);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      // A read that did not fill its room emptied the socket; an end of
      // stream that came with these bytes was reported by the same event,
      // and then the socket stays readable for it.
      if (static_cast<std::size_t>(n) < room) socket_.read_short();
      co_return ReadStatus::kOk;
    }
    if (n == 0) co_return ReadStatus::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadStatus::kError;
    socket_.read_drained();
  }
}

bool Input::may_have_unread_bytes() {
  if (!buffer_.empty()) return true;
  int queued = 0;
  return ::ioctl(fd(), FIONREAD, &queued) != 0 || queued > 0;
}

}  // namespace net
