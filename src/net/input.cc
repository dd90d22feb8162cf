#include "net/input.h"

#include <errno.h>

namespace net {

ReadStatus Input::read_now(std::size_t max_total, bool may_park) {
  // Answers held back must not wait for bytes that may never come.
  if (out_.holds_batch()) return ReadStatus::kWait;
  // No event has come since the socket was last seen empty: park at once
  // instead of making a read that would only say EAGAIN.
  if (may_park && buffer_.empty() && !socket().may_read()) {
    buffer_.trim();
    return ReadStatus::kIdle;
  }
  if (!buffer_.make_room(max_total)) return ReadStatus::kFull;
  // A connection whose reads keep filling their room could read for ever:
  // past its turn's budget it gives way first (read_more).
  if (socket().spend(0)) return ReadStatus::kWait;
  while (socket().may_read()) {
    const std::size_t room = buffer_.room();
    const ssize_t n = socket().read_some(buffer_.write_ptr(), room);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      socket().spend(static_cast<std::size_t>(n));
      // A read that did not fill its room emptied the socket; an end of
      // stream that came with these bytes was reported by the same event,
      // and then the socket stays readable for it.
      if (static_cast<std::size_t>(n) < room) socket().read_short();
      return ReadStatus::kOk;
    }
    if (n == 0) return ReadStatus::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      read_errno_ = errno;
      return ReadStatus::kError;
    }
    socket().read_drained();
  }
  // Nothing to read: wait without holding a buffer when none is in use.
  if (buffer_.empty()) {
    buffer_.trim();
    if (may_park) return ReadStatus::kIdle;
  }
  return ReadStatus::kWait;
}

http::Task<ReadStatus> Input::read_more(std::size_t max_total, bool may_park) {
  while (true) {
    const ReadStatus st = read_now(max_total, may_park);
    if (st != ReadStatus::kWait) co_return st;
    if (out_.holds_batch()) {
      const bool flushed = co_await out_.flush();
      if (!flushed) {
        read_errno_ = 0;
        co_return ReadStatus::kError;
      }
      continue;
    }
    if (socket().spend(0)) {
      const bool sent = co_await out_.give_way();
      if (!sent) {
        read_errno_ = 0;
        co_return ReadStatus::kError;
      }
      continue;
    }
    out_.uncork();
    co_await socket().readable();
  }
}

bool Input::may_have_unread_bytes() {
  return !buffer_.empty() || socket().holds_unread();
}

}  // namespace net
