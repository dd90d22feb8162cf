#include "net/socket.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "http/task.h"
#include "net/loop.h"

namespace net {

Socket::Socket(Loop& loop, int fd) : loop_(&loop), fd_(fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = this;
  if (::epoll_ctl(loop.epoll_fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "epoll_ctl");
  }
}

Socket::~Socket() {
  if (fd_ < 0) return;
  // close() takes the descriptor out of epoll only when it was the last one
  // of its open file; a copy held elsewhere (a child between fork and exec)
  // would keep the registration, and its events would name this freed socket.
  ::epoll_ctl(loop_->epoll_fd(), EPOLL_CTL_DEL, fd_, nullptr);
  ::close(fd_);
}

bool Socket::spend(std::size_t bytes, unsigned requests) {
  if (turn_ != loop_->turn()) {
    turn_ = loop_->turn();
    turn_bytes_ = 0;
    turn_requests_ = 0;
  }
  turn_bytes_ += bytes;
  turn_requests_ += requests;
  return turn_bytes_ >= kTurnBytes || turn_requests_ >= kTurnRequests;
}

void Socket::on_events(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) may_read_ = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peer_closed_ = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) may_write_ = true;
  // A connection waits for one thing at a time. Whatever runs now may end
  // the connection and this socket with it: nothing of `this` is used after.
  const http::ResumingFor resuming(owner_);
  if (may_write_ && writer_) {
    std::exchange(writer_, {}).resume();
  } else if (may_read_ && reader_) {
    std::exchange(reader_, {}).resume();
  } else if (may_read_ && wake_ != nullptr) {
    std::exchange(wake_, nullptr)(wake_context_);
  }
}

}  // namespace net
