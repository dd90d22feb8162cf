// A connection's socket on its event loop, and the waits for it to become
// readable or writable. Sockets are registered once, edge-triggered, for
// input, output and the peer's end of stream (EPOLLIN | EPOLLOUT | EPOLLRDHUP
// | EPOLLET): an event is raised when the state changes, not while it lasts.
// So the socket keeps what the events said: `may_read` from an input event
// until a read shows the socket empty, `may_write` from an output event until
// a write says EAGAIN. No event is lost between waits: one that comes while
// nothing waits is kept in these flags. The socket also keeps what its
// connection has done in the loop's current turn (spend). Only net/ includes this.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace http {
class HeldAnswers;
}

namespace net {

class Loop;

class Socket {
 public:
  // Takes `fd` (non-blocking) and registers it with `loop`; on failure closes
  // it and throws std::system_error.
  Socket(Loop& loop, int fd);
  ~Socket();  // leaves the loop, then closes the descriptor
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int native_handle() const { return fd_; }
  Loop& loop() const { return *loop_; }

  // Bytes, or the end of stream, may be waiting to be read.
  bool may_read() const { return may_read_; }
  // A read said EAGAIN: nothing is waiting.
  void read_drained() { may_read_ = false; }
  // A read filled less than the room it had, so the socket held no more
  // bytes; but when the event said the peer has closed its side, the end of
  // stream is still to be read.
  void read_short() {
    if (!peer_closed_) may_read_ = false;
  }
  // A write said EAGAIN: the socket is full.
  void write_blocked() { may_write_ = false; }

  // Whose coroutines wait for this socket: told to send held answers before
  // they wait for something else (http::HeldAnswers). Null for none.
  void set_owner(http::HeldAnswers* owner) { owner_ = owner; }
  http::HeldAnswers* owner() const { return owner_; }

  // The budget of one turn of the loop: a connection that has moved
  // kTurnBytes or answered kTurnRequests since its loop's turn began gives
  // way (Loop::yield) to the others before it goes on. Counts toward it;
  // true once it is spent. A new turn brings a new budget.
  static constexpr std::size_t kTurnBytes = 256 * 1024;
  static constexpr unsigned kTurnRequests = 32;
  bool spend(std::size_t bytes, unsigned requests = 0);

  // co_await: until may_read() (at once when it holds already).
  auto readable() { return Wait{this, &Socket::may_read_, &Socket::reader_}; }
  // co_await: until the socket takes bytes again, or fails.
  auto writable() { return Wait{this, &Socket::may_write_, &Socket::writer_}; }
  // Calls `wake(context)` from the loop when bytes come, with no coroutine
  // waiting meanwhile. Must not be called while may_read().
  void park(void (*wake)(void*), void* context) {
    wake_ = wake;
    wake_context_ = context;
  }

  // The loop reports the events of an epoll_wait. May destroy the socket's owner.
  void on_events(std::uint32_t events);

 private:
  struct Wait {
    Socket* s;
    bool Socket::* ready;
    std::coroutine_handle<> Socket::* waiter;
    bool await_ready() const noexcept { return s->*ready; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s->*waiter = h; }
    void await_resume() const noexcept {}
  };
  friend class Loop;

  Loop* loop_;
  int fd_;
  bool may_read_ = true;  // bytes may have come before the socket was registered
  bool may_write_ = true;
  bool peer_closed_ = false;
  std::coroutine_handle<> reader_;
  std::coroutine_handle<> writer_;
  void (*wake_)(void*) = nullptr;
  void* wake_context_ = nullptr;
  http::HeldAnswers* owner_ = nullptr;
  std::uint64_t turn_ = 0;  // the loop's turn the budget counts in
  std::size_t turn_bytes_ = 0;
  unsigned turn_requests_ = 0;
};

}  // namespace net
