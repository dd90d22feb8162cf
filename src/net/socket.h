// A connection's socket on its event loop, and the waits for it to become
// readable or writable. With the epoll loop, sockets are registered once,
// edge-triggered, for input, output and the peer's end of stream (EPOLLIN |
// EPOLLOUT | EPOLLRDHUP | EPOLLET): an event is raised when the state
// changes, not while it lasts. So the socket keeps what the events said:
// `may_read` from an input event until a read shows the socket empty,
// `may_write` from an output event until a write says EAGAIN. No event is
// lost between waits: one that comes while nothing waits is kept in these
// flags. With the io_uring loop (net/uring_loop.h) the same flags are kept
// from the ring's completions, and the reads and writes below go through the
// ring. The socket also keeps what its connection has done in the loop's
// current turn (spend). Only net/ includes this.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace http {
class HeldAnswers;
}

namespace net {

class Loop;
class Ring;

class Socket {
 public:
  // Takes `fd` (non-blocking) and registers it with `loop`; on failure closes
  // it and throws std::system_error.
  Socket(Loop& loop, int fd);
  // Leaves the loop, then closes the descriptor (with the io_uring loop once
  // what is queued has left).
  ~Socket();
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

  // The reads and writes of the connection, with the results and errno of
  // read(2), sendmsg(2) (MSG_NOSIGNAL is added), sendfile(2) and
  // shutdown(2). With the epoll loop they are those calls. With the io_uring
  // loop, received bytes wait in the socket until read, and bytes written
  // are queued and leave when the loop's turn ends, in order; a write that
  // must go at once (MSG_MORE, a file, more than the queue holds) waits with
  // EAGAIN until the queue is empty, and the shutdown waits for the queue.
  ssize_t read_some(char* to, std::size_t n);
  ssize_t send_some(const msghdr& msg, int flags);
  ssize_t send_file(int file, off_t* offset, std::size_t n);
  void shutdown_write();
  // Bytes of the peer are waiting that nobody has read, or it cannot be told.
  bool holds_unread();

  // co_await: until may_read() (at once when it holds already).
  auto readable() { return Wait{this, &Socket::may_read_, kReader}; }
  // co_await: until the socket takes bytes again, or fails.
  auto writable() { return Wait{this, &Socket::may_write_, kWriter}; }
  // Calls `wake(context)` from the loop when bytes come, with no coroutine
  // waiting meanwhile. Must not be called while may_read().
  void park(void (*wake)(void*), void* context) {
    waiting_ = kParked;
    waiter_ = context;
    wake_ = wake;
  }

  // The loop reports the events of an epoll_wait. May destroy the socket's owner.
  void on_events(std::uint32_t events);

 private:
  // What waits for the socket: a connection waits for one thing at a time.
  enum Waiting : std::uint8_t { kNothing, kReader, kWriter, kParked };
  struct Wait {
    Socket* s;
    bool Socket::* ready;
    Waiting as;
    bool await_ready() const noexcept { return s->*ready; }
    void await_suspend(std::coroutine_handle<> h) { s->wait(as, h); }
    void await_resume() const noexcept {}
  };
  // The state the io_uring loop keeps for the socket (unused with epoll).
  struct RingState {
    static constexpr std::uint32_t kNone = 0xffffffff;
    std::uint32_t slot = kNone;      // the socket's place in the ring's table
    std::uint32_t queued = kNone;    // the ring's send buffer holding bytes to send
    std::uint32_t received = kNone;  // the ring's buffer holding bytes not yet read
    std::uint16_t received_begin = 0, received_end = 0;
    std::uint8_t flags = 0;
    std::uint8_t read_error = 0;      // errno of a failed receive
    std::uint8_t send_error = 0;      // errno of a failed send
    std::uint8_t wrote_directly = 0;  // the ring's turn (its low byte) of the last direct write
  };
  friend class Loop;
  friend class Ring;

  void wait(Waiting as, std::coroutine_handle<> h);
  // Resumes what waits for a state the flags now show. May destroy the socket's owner.
  void notify();
  // The coroutine that waits, taken from the socket.
  std::coroutine_handle<> take_waiter() {
    waiting_ = kNothing;
    return std::coroutine_handle<>::from_address(waiter_);
  }
  // A reader that waits no more (its frame is destroyed) leaves its place.
  void forget_reader() {
    if (waiting_ == kReader) waiting_ = kNothing;
  }
  bool on_ring() const { return ring_.slot != RingState::kNone; }
  Ring* ring() const;

  Loop* loop_;
  int fd_;
  bool may_read_ = true;  // bytes may have come before the socket was registered
  bool may_write_ = true;
  bool peer_closed_ = false;
  Waiting waiting_ = kNothing;
  void* waiter_ = nullptr;  // the coroutine (reader, writer) or the park's context
  void (*wake_)(void*) = nullptr;
  http::HeldAnswers* owner_ = nullptr;
  // The loop's turn the budget counts in (its low 32 bits: a budget found
  // again 2^32 turns later only gives way once too early), and the budget's
  // counts, held at their limits.
  std::uint32_t turn_ = 0;
  std::uint32_t turn_bytes_ = 0;
  std::uint16_t turn_requests_ = 0;
  RingState ring_;
};

}  // namespace net
