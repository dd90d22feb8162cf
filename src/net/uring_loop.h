// The io_uring backend of an event loop (net/loop.h), used where the kernel
// offers what it needs (ring_supported); the epoll backend remains for the
// others. What it changes is how a turn of the loop reaches the kernel: the
// sends and receives of every connection that ran in a turn are submitted
// together with the wait for the next completions, in one io_uring_enter.
//
// - Receiving: each socket has one multishot receive in the ring, with
//   buffers the ring picks from the loop's provided buffers as bytes come,
//   so that an idle socket holds no memory. What came waits in the socket
//   until the connection reads it (read_some). Bytes that come behind bytes
//   not yet read, and bytes still unread when the turn ends, are copied into
//   a buffer of the socket's own, so that no provided buffer is held across
//   turns; past kHeldLimit held the receive is cancelled, and the peer is
//   held back by the socket's window as without a ring, until all is read.
//   A socket that no receive watches yet (a new one) is read directly.
// - Sending: bytes written are copied into the turn's send arena (one of
//   two, kArenaSize each, used in turn) and leave when the turn ends, in a
//   send taken at once or not at all (MSG_DONTWAIT), so that no send of an
//   arena outlives the enter that submitted it; the connection goes on as if
//   they had been written. What the socket did not take moves to a send
//   buffer of the socket's own (kSendBufferSize, which is also the most a
//   socket queues) for a send that waits for room. A write that must go at
//   once (MSG_MORE before a file, sendfile, more than is queued at most) is
//   made directly, behind whatever is queued, and answers EAGAIN while a send
//   is in flight: the connection then waits until the queue has left. A
//   socket that has written directly goes on writing directly until the
//   turn ends (a pipelining client's answers then leave as with epoll,
//   instead of their rest at the end of the turn, when the socket's state is
//   no longer at hand). A shutdown of the sending side waits for the queue.
// - A socket that is destroyed while the ring holds something of it (its
//   receive, a send, a wait for room) stays in the ring's table as a
//   remnant until the last completion: its receive is cancelled, its queued
//   bytes are sent, and then its descriptor is closed. Bytes that arrive for
//   it are dropped, and the close then resets the connection, as closing a
//   socket with unread bytes does.
// - Completions find their socket by a slot in the ring's table, never by a
//   pointer, so a completion that comes after its socket is gone finds the
//   remnant instead.
// - Posts from other threads wake the ring through the loop's eventfd, which
//   a multishot poll watches; time limits are the wait's timeout.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/socket.h"

namespace net {

// Whether this kernel offers what a Ring needs (single issuer, deferred task
// work, provided buffer rings, and the operations below): sets up a small
// ring and gives it back. False where io_uring_setup is refused (a
// container's seccomp policy, kernel.io_uring_disabled).
bool ring_supported();

class Ring {
 public:
  // Bytes one receive takes at most; one provided buffer.
  static constexpr std::size_t kReceiveSize = 2048;
  // Each of the two send arenas: what the connections of a turn write,
  // sent together when the turn ends.
  static constexpr std::size_t kArenaSize = 131072;
  // Bytes a socket whose peer does not take them at once keeps queued at most.
  static constexpr std::size_t kSendBufferSize = 16384;
  // Received bytes a socket holds unread before its receive stops.
  static constexpr std::size_t kHeldLimit = 16384;

  // Sets up the ring (disabled until the first turn, which enables it on the
  // loop's thread) with `receive_buffers` provided buffers (a power of two,
  // at most 32768) and watches `wakeup_fd`; throws std::system_error.
  Ring(int wakeup_fd, unsigned receive_buffers);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // One turn: submits what the sockets queued, waits up to `timeout_ms` (-1:
  // without a limit) for completions and handles them. True when the wait
  // ran to its time limit and nothing came (not when a signal cut it short);
  // `woken` when the wakeup eventfd was signalled.
  bool turn(int timeout_ms, bool& woken);

  // The socket's side (net/socket.h); `s` belongs to this ring.
  void add(Socket& s);
  void remove(Socket& s);
  ssize_t read(Socket& s, char* to, std::size_t n);
  ssize_t send(Socket& s, const msghdr& msg, int flags);
  // Nothing is queued any more (what was, and not yet submitted, is sent now
  // if it can be): a direct write would leave in order.
  bool may_write_directly(Socket& s);
  void shutdown_write(Socket& s);
  bool holds_received(const Socket& s) const {
    return s.ring_.received != Socket::RingState::kNone;
  }
  // A writer starts waiting for room.
  void wait_writable(Socket& s);

 private:
  using State = Socket::RingState;
  // A socket destroyed while the ring holds something of it.
  struct Remnant {
    int fd;
    State st;
    bool dropped_unread = false;  // bytes of the peer were thrown away: reset on close
    bool cancel_sent = false;
  };
  struct SendBuffer {
    std::unique_ptr<char[]> bytes;
    std::uint32_t begin = 0;  // sent up to here
    std::uint32_t end = 0;    // queued up to here
  };
  // A socket's bytes in an arena.
  struct Region {
    std::uint32_t slot;  // kNone once its socket no longer needs it
    std::uint32_t begin, end;
  };
  struct Arena {
    char* bytes = nullptr;  // kArenaSize
    std::uint32_t used = 0;
    std::vector<Region> regions;
    std::size_t submitted = 0;  // regions whose sends are submitted
    unsigned in_flight = 0;     // sends submitted whose completion is not handled
  };
  // Received bytes of one socket, copied out of the provided buffers.
  struct Spill {
    std::unique_ptr<char[]> bytes;
    std::uint32_t cap = 0, begin = 0, end = 0;
  };
  struct Completion {
    std::uint64_t user_data;
    std::int32_t res;
    std::uint32_t flags;
  };
  // A slot's entry: the socket, or a remnant (low bit set), or 0 when free.
  using Entry = std::uintptr_t;
  // Items addressed by index; given-back indices are taken again first.
  template <class T>
  struct Indexed {
    std::vector<T> items;
    std::vector<std::uint32_t> free;
    std::uint32_t take() {
      if (free.empty()) {
        items.emplace_back();
        return static_cast<std::uint32_t>(items.size() - 1);
      }
      const std::uint32_t i = free.back();
      free.pop_back();
      return i;
    }
    void give(std::uint32_t i) { free.push_back(i); }
  };

  void release();
  std::size_t buffer_ring_bytes() const { return receive_buffers_ * sizeof(io_uring_buf); }
  void start();
  io_uring_sqe* sqe();
  void cancel(std::uint32_t slot, std::uint8_t op);
  void mark(State& st, std::uint32_t slot);
  void prepare();
  void prepare_socket(int fd, State& st, std::uint32_t slot);
  void arm_wakeup();
  void spill_received();
  // Handles the completions that came: true when there were any.
  bool reap();
  void complete(const Completion& c);
  // A completion for socket `s` or remnant `r` (the other is null).
  void completed(Socket* s, Remnant* r, std::uint8_t op, const Completion& c);
  void received(Socket* s, State& st, std::uint32_t slot, const Completion& c);
  void sent(Socket* s, int fd, State& st, std::uint32_t slot, int res);
  // Ends a remnant that has nothing left in the ring.
  void finish_if_done(Remnant* r);
  void free_slot(std::uint32_t slot);

  char* provided_bytes(std::uint32_t received);
  // The socket's own buffer for what it holds, with room for `more` bytes.
  Spill& spill_of(State& st, std::size_t more);
  static void reserve(Spill& sp, std::size_t n);
  void release_received(State& st);
  void give_back(unsigned buffer_id);
  std::uint32_t take_send_buffer();
  Region& region_of(const State& st);
  // What `st` has queued and the kernel has not taken yet.
  std::string_view queued_bytes(const State& st);
  std::size_t queued_bytes_size(const State& st);
  // `n` of them have left.
  void consume_queued(State& st, std::size_t n);
  void drop_queued(State& st);
  // Moves what is queued out of the arena into a send buffer of its own.
  void to_send_buffer(State& st);
  // Queues the bytes of `msg` (`total` of them) behind what is queued; false
  // when they do not fit.
  bool queue(State& st, const msghdr& msg, std::size_t total);
  // Sends the queued bytes (none in flight) directly; true when all left.
  bool send_queued_now(int fd, State& st);
  // Submits the sends of the current arena's new regions.
  void submit_arena();

  io_uring ring_{};
  bool initialized_ = false;
  bool started_ = false;
  bool wakeup_armed_ = false;
  int wakeup_fd_;
  io_uring_buf_ring* buffers_ = nullptr;  // the provided-buffer ring
  char* buffer_bytes_ = nullptr;          // receive_buffers_ x kReceiveSize
  unsigned receive_buffers_;
  unsigned buffers_to_add_ = 0;  // given back since the last advance
  Indexed<Entry> table_;
  std::vector<std::uint32_t> dirty_;  // slots whose submissions are prepared next
  std::vector<std::uint32_t> held_;   // slots that received this turn
  Arena arenas_[2];
  std::uint32_t current_ = 0;  // the arena that takes what is written now
  unsigned turns_ = 1;         // turns taken (State::wrote_directly names one)
  Indexed<SendBuffer> sends_;
  Indexed<Spill> spills_;
  bool woken_ = false;
};

}  // namespace net
