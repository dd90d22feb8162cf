#include "net/input.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace net {

http::Task<ReadStatus> Input::read_more(std::size_t max_total, bool may_park) {
  // Answers held back must not wait for bytes that may never come.
  if (out_.holds_batch()) {
    const bool flushed = co_await out_.flush();
    if (!flushed) co_return ReadStatus::kError;
  }
  // The last read said EAGAIN and nothing has been waited for since: any byte
  // or end-of-stream that came after it raises an event at the next turn of
  // the loop, so park at once instead of making a read that would only say
  // EAGAIN again.
  if (may_park && buffer_.empty() && readiness_.may_wait_for_bytes()) {
    buffer_.trim();
    co_return ReadStatus::kIdle;
  }
  if (!buffer_.make_room(max_total)) co_return ReadStatus::kFull;
  while (true) {
    const ssize_t n = ::read(fd(), buffer_.write_ptr(), buffer_.room());
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      // A short read does not prove the socket empty: an end-of-stream that
      // came in the same segment is still there to be read. Only EAGAIN
      // proves it, so the next read is made, and a wait follows only that.
      readiness_ = Readiness{};
      co_return ReadStatus::kOk;
    }
    if (n == 0) co_return ReadStatus::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadStatus::kError;
    readiness_ = Readiness{.drained = true, .waited = false};
    // Nothing to read: wait without holding a buffer when none is in use.
    const bool was_empty = buffer_.empty();
    if (was_empty) buffer_.trim();
    if (was_empty && may_park) co_return ReadStatus::kIdle;
    asio::error_code ec;
    readiness_.waited = true;
    out_.uncork();
    // Right after EAGAIN with no turn of the loop since, the next byte or the
    // end of stream raises an event that this wait sees.
    co_await socket_.async_wait(asio::socket_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ReadStatus::kError;
    if (was_empty && !buffer_.make_room(max_total)) co_return ReadStatus::kFull;
  }
}

bool Input::may_have_unread_bytes() {
  if (!buffer_.empty()) return true;
  int queued = 0;
  return ::ioctl(fd(), FIONREAD, &queued) != 0 || queued > 0;
}

bool Input::prepare_to_park() {
  const bool ready = readiness_.may_wait_for_bytes();
  readiness_.waited = true;
  out_.uncork();
  return ready;
}

}  // namespace net
