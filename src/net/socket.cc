#include "net/socket.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "http/task.h"
#include "net/loop.h"
#include "net/uring_loop.h"

namespace net {

Socket::Socket(Loop& loop, int fd) : loop_(&loop), fd_(fd) {
  if (loop.ring_) {
    try {
      loop.ring_->add(*this);
    } catch (...) {
      ::close(fd);
      throw;
    }
    return;
  }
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
  if (on_ring()) {
    ring()->remove(*this);
    return;
  }
  if (fd_ < 0) return;
  // close() takes the descriptor out of epoll only when it was the last one
  // of its open file; a copy held elsewhere (a child between fork and exec)
  // would keep the registration, and its events would name this freed socket.
  ::epoll_ctl(loop_->epoll_fd(), EPOLL_CTL_DEL, fd_, nullptr);
  ::close(fd_);
}

Ring* Socket::ring() const {
  return loop_->ring_.get();
}

ssize_t Socket::read_some(char* to, std::size_t n) {
  if (on_ring()) return ring()->read(*this, to, n);
  return ::read(fd_, to, n);
}

ssize_t Socket::send_some(const msghdr& msg, int flags) {
  if (on_ring()) return ring()->send(*this, msg, flags);
  return ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
}

ssize_t Socket::send_file(int file, off_t* offset, std::size_t n) {
  if (on_ring() && !ring()->may_write_directly(*this)) {
    errno = EAGAIN;
    return -1;
  }
  return ::sendfile(fd_, file, offset, n);
}

void Socket::shutdown_write() {
  if (on_ring()) {
    ring()->shutdown_write(*this);
  } else {
    ::shutdown(fd_, SHUT_WR);
  }
}

bool Socket::holds_unread() {
  if (on_ring() && ring()->holds_received(*this)) return true;
  int queued = 0;
  return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0;
}

bool Socket::spend(std::size_t bytes, unsigned requests) {
  const auto turn = static_cast<std::uint32_t>(loop_->turn());
  if (turn_ != turn) {
    turn_ = turn;
    turn_bytes_ = 0;
    turn_requests_ = 0;
  }
  turn_bytes_ = static_cast<std::uint32_t>(std::min<std::size_t>(turn_bytes_ + bytes, kTurnBytes));
  turn_requests_ = static_cast<std::uint16_t>(std::min(turn_requests_ + requests, kTurnRequests));
  return turn_bytes_ >= kTurnBytes || turn_requests_ >= kTurnRequests;
}

void Socket::wait(Waiting as, std::coroutine_handle<> h) {
  waiting_ = as;
  waiter_ = h.address();
  if (as == kWriter && on_ring()) ring()->wait_writable(*this);
}

void Socket::on_events(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) may_read_ = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peer_closed_ = true;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) may_write_ = true;
  notify();
}

void Socket::notify() {
  // A connection waits for one thing at a time. Whatever runs now may end
  // the connection and this socket with it: nothing of `this` is used after.
  const http::ResumingFor resuming(owner_);
  if (waiting_ == kWriter && may_write_) {
    take_waiter().resume();
  } else if (waiting_ == kReader && may_read_) {
    take_waiter().resume();
  } else if (waiting_ == kParked && may_read_) {
    waiting_ = kNothing;
    wake_(waiter_);
  }
}

}  // namespace net
