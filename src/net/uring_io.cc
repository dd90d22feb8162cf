// The io_uring loop's receiving and sending (net/uring_loop.h).
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "net/uring_codes.h"
#include "net/uring_loop.h"

namespace net {

using namespace ring_codes;

// ---- receiving ------------------------------------------------------------------

char* Ring::provided_bytes(std::uint32_t received) {
  return buffer_bytes_ + static_cast<std::size_t>(received & ~kProvided) * kReceiveSize;
}

void Ring::give_back(unsigned buffer_id) {
  io_uring_buf_ring_add(
      buffers_, provided_bytes(buffer_id), kReceiveSize, static_cast<unsigned short>(buffer_id),
      io_uring_buf_ring_mask(receive_buffers_), static_cast<int>(buffers_to_add_));
  ++buffers_to_add_;
}

Ring::Spill& Ring::spill_of(State& st, std::size_t more) {
  if ((st.received & kProvided) != 0 || st.received == State::kNone) {
    const std::uint32_t id = spills_.take();
    Spill& sp = spills_.items[id];
    sp.begin = sp.end = 0;
    if (st.received != State::kNone) {
      // Out of the provided buffer, which goes back to the ring.
      const std::size_t held = st.received_end - st.received_begin;
      reserve(sp, held + more);
      std::memcpy(sp.bytes.get(), provided_bytes(st.received) + st.received_begin, held);
      sp.end = static_cast<std::uint32_t>(held);
      give_back(st.received & ~kProvided);
    }
    st.received = id;
  }
  Spill& sp = spills_.items[st.received];
  reserve(sp, sp.end - sp.begin + more);
  return sp;
}

void Ring::reserve(Spill& sp, std::size_t n) {
  if (sp.cap - sp.begin >= n && sp.bytes) return;
  if (sp.cap >= n && sp.bytes) {
    std::memmove(sp.bytes.get(), sp.bytes.get() + sp.begin, sp.end - sp.begin);
  } else {
    std::size_t cap = sp.cap < kReceiveSize ? kReceiveSize : sp.cap;
    while (cap < n) cap *= 2;
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (sp.bytes) std::memcpy(grown.get(), sp.bytes.get() + sp.begin, sp.end - sp.begin);
    sp.bytes = std::move(grown);
    sp.cap = static_cast<std::uint32_t>(cap);
  }
  sp.end -= sp.begin;
  sp.begin = 0;
}

void Ring::release_received(State& st) {
  if (st.received == State::kNone) return;
  if ((st.received & kProvided) != 0) {
    give_back(st.received & ~kProvided);
  } else {
    Spill& sp = spills_.items[st.received];
    // Only spill buffers of the usual size are kept, and not too many.
    if (sp.cap > kReceiveSize || spills_.free.size() >= kKeptBuffers) {
      sp.bytes.reset();
      sp.cap = 0;
    }
    spills_.give(st.received);
  }
  st.received = State::kNone;
  st.received_begin = st.received_end = 0;
}

ssize_t Ring::read(Socket& s, char* to, std::size_t n) {
  State& st = s.ring_;
  if (st.received != State::kNone) {
    const char* from;
    std::size_t held;
    Spill* sp = nullptr;
    if ((st.received & kProvided) != 0) {
      from = provided_bytes(st.received) + st.received_begin;
      held = st.received_end - st.received_begin;
    } else {
      sp = &spills_.items[st.received];
      from = sp->bytes.get() + sp->begin;
      held = sp->end - sp->begin;
    }
    const std::size_t got = held < n ? held : n;
    std::memcpy(to, from, got);
    if (got == held) {
      release_received(st);
      mark(st, st.slot);  // receiving again, if it stopped
    } else if (sp != nullptr) {
      sp->begin += static_cast<std::uint32_t>(got);
    } else {
      st.received_begin = static_cast<std::uint16_t>(st.received_begin + got);
    }
    return static_cast<ssize_t>(got);
  }
  if ((st.flags & kEof) != 0) return 0;
  if (st.read_error != 0) {
    errno = st.read_error;
    return -1;
  }
  if ((st.flags & kReceiveArmed) == 0) {
    // No receive watches the socket: the bytes are the kernel's to give.
    const ssize_t got = ::read(s.fd_, to, n);
    if (got == 0) st.flags |= kEof;
    mark(st, st.slot);  // a receive watches it from the end of the turn
    return got;
  }
  errno = EAGAIN;
  return -1;
}

void Ring::received(Socket* s, State& st, std::uint32_t slot, const Completion& c) {
  if ((c.flags & IORING_CQE_F_MORE) == 0) {
    st.flags &= static_cast<std::uint8_t>(~kReceiveArmed);
    mark(st, slot);  // armed again once what it holds is read
  }
  const bool has_buffer = (c.flags & IORING_CQE_F_BUFFER) != 0;
  const unsigned id = c.flags >> IORING_CQE_BUFFER_SHIFT;
  if (c.res > 0 && has_buffer) {
    if (st.received == State::kNone) {
      st.received = kProvided | id;
      st.received_begin = 0;
      st.received_end = static_cast<std::uint16_t>(c.res);
      held_.push_back(slot);
    } else {
      // Behind bytes not yet read: both go to a buffer of the socket's own.
      Spill& sp = spill_of(st, static_cast<std::size_t>(c.res));
      std::memcpy(sp.bytes.get() + sp.end, provided_bytes(id), static_cast<std::size_t>(c.res));
      sp.end += static_cast<std::uint32_t>(c.res);
      give_back(id);
      // A peer that sends faster than its connection reads is held back by
      // its socket's window, as without a ring: the receive stops.
      if (sp.end - sp.begin > kHeldLimit && (st.flags & kReceiveArmed) != 0) {
        st.flags |= kStopReceiving;
        mark(st, slot);
      }
    }
    if (s != nullptr) s->may_read_ = true;
    return;
  }
  if (has_buffer) give_back(id);
  if (c.res == -ENOBUFS || c.res == -ECANCELED) return;  // received again from the next turn
  if (c.res == 0) {
    st.flags |= kEof;
  } else {
    st.read_error = static_cast<std::uint8_t>(-c.res);
  }
  if (s != nullptr) {
    s->may_read_ = true;
    s->peer_closed_ = true;
  }
}

void Ring::spill_received() {
  for (const std::uint32_t slot : held_) {
    const Entry e = table_.items[slot];
    if (e == 0 || (e & 1) != 0) continue;
    State& st = reinterpret_cast<Socket*>(e)->ring_;
    if ((st.received & kProvided) != 0 && st.received != State::kNone) spill_of(st, 0);
  }
  held_.clear();
}

// ---- sending --------------------------------------------------------------------

std::uint32_t Ring::take_send_buffer() {
  const std::uint32_t id = sends_.take();
  SendBuffer& b = sends_.items[id];
  if (!b.bytes) b.bytes = std::make_unique_for_overwrite<char[]>(kSendBufferSize);
  b.begin = b.end = 0;
  return id;
}

Ring::Region& Ring::region_of(const State& st) {
  Arena& a = arenas_[(st.queued >> kArenaShift) & 1];
  return a.regions[st.queued & kRegionMask];
}

std::size_t Ring::queued_bytes_size(const State& st) {
  return st.queued == State::kNone ? 0 : queued_bytes(st).size();
}

std::string_view Ring::queued_bytes(const State& st) {
  if ((st.queued & kInArena) != 0) {
    const Region& r = region_of(st);
    return {arenas_[(st.queued >> kArenaShift) & 1].bytes + r.begin, r.end - r.begin};
  }
  const SendBuffer& b = sends_.items[st.queued];
  return {b.bytes.get() + b.begin, b.end - b.begin};
}

void Ring::drop_queued(State& st) {
  if (st.queued == State::kNone) return;
  if ((st.queued & kInArena) != 0) {
    region_of(st).slot = State::kNone;
  } else {
    if (sends_.free.size() >= kKeptBuffers) sends_.items[st.queued].bytes.reset();
    sends_.give(st.queued);
  }
  st.queued = State::kNone;
}

void Ring::consume_queued(State& st, std::size_t n) {
  if ((st.queued & kInArena) != 0) {
    Region& r = region_of(st);
    r.begin += static_cast<std::uint32_t>(n);
    if (r.begin == r.end) drop_queued(st);
  } else {
    SendBuffer& b = sends_.items[st.queued];
    b.begin += static_cast<std::uint32_t>(n);
    if (b.begin == b.end) drop_queued(st);
  }
}

void Ring::to_send_buffer(State& st) {
  const std::string_view rest = queued_bytes(st);
  const std::uint32_t id = take_send_buffer();
  SendBuffer& b = sends_.items[id];
  std::memcpy(b.bytes.get(), rest.data(), rest.size());
  b.end = static_cast<std::uint32_t>(rest.size());
  drop_queued(st);
  st.queued = id;
}

bool Ring::send_queued_now(int fd, State& st) {
  while (st.queued != State::kNone) {
    const std::string_view q = queued_bytes(st);
    const ssize_t n = ::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    if (n > 0) {
      consume_queued(st, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      st.send_error = static_cast<std::uint8_t>(errno);
      drop_queued(st);
      return true;
    }
    return false;
  }
  return true;
}

bool Ring::queue(State& st, const msghdr& msg, std::size_t total) {
  char* to = nullptr;
  if (st.queued == State::kNone || (st.queued & kInArena) != 0) {
    // A send of the arena is taking them: these wait for its end.
    if ((st.flags & kSendInFlight) != 0) return false;
    // No more than a send buffer holds, which is where they go if the peer
    // does not take them at once.
    if (queued_bytes_size(st) + total > kSendBufferSize) return false;
    Arena& a = arenas_[current_];
    if (st.queued != State::kNone) {
      Region& r = region_of(st);
      // Its bytes go last in the arena, so that these can follow them.
      if (r.end != a.used || ((st.queued >> kArenaShift) & 1) != current_) {
        const std::size_t held = r.end - r.begin;
        if (a.used + held + total > kArenaSize) return false;
        const char* from = arenas_[(st.queued >> kArenaShift) & 1].bytes + r.begin;
        std::memcpy(a.bytes + a.used, from, held);
        r.slot = State::kNone;
        st.queued =
            kInArena | (current_ << kArenaShift) | static_cast<std::uint32_t>(a.regions.size());
        a.regions.push_back(Region{st.slot, a.used, a.used + static_cast<std::uint32_t>(held)});
        a.used += static_cast<std::uint32_t>(held);
      }
    }
    if (a.used + total > kArenaSize) return false;
    if (st.queued == State::kNone) {
      st.queued =
          kInArena | (current_ << kArenaShift) | static_cast<std::uint32_t>(a.regions.size());
      a.regions.push_back(Region{st.slot, a.used, a.used});
    }
    to = a.bytes + a.used;
    a.used += static_cast<std::uint32_t>(total);
    region_of(st).end += static_cast<std::uint32_t>(total);
  } else {
    // Behind bytes a send of their own is taking (the socket was full).
    SendBuffer& b = sends_.items[st.queued];
    const bool in_flight = (st.flags & kSendInFlight) != 0;
    if (!in_flight && b.begin > 0 && b.end + total > kSendBufferSize) {
      std::memmove(b.bytes.get(), b.bytes.get() + b.begin, b.end - b.begin);
      b.end -= b.begin;
      b.begin = 0;
    }
    if (b.end + total > kSendBufferSize) return false;
    to = b.bytes.get() + b.end;
    b.end += static_cast<std::uint32_t>(total);
    if (!in_flight) mark(st, st.slot);
  }
  for (std::size_t i = 0; i < msg.msg_iovlen; ++i) {
    std::memcpy(to, msg.msg_iov[i].iov_base, msg.msg_iov[i].iov_len);
    to += msg.msg_iov[i].iov_len;
  }
  return true;
}

ssize_t Ring::send(Socket& s, const msghdr& msg, int flags) {
  State& st = s.ring_;
  if (st.send_error != 0) {
    errno = st.send_error;
    return -1;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < msg.msg_iovlen; ++i) total += msg.msg_iov[i].iov_len;
  if (total == 0) return 0;
  // A socket that has written directly in this turn goes on so: the peer is
  // awake for it already, and its state is at hand.
  const bool wrote_directly = st.wrote_directly == static_cast<std::uint8_t>(turns_);
  if ((flags & MSG_MORE) == 0 && !wrote_directly && queue(st, msg, total))
    return static_cast<ssize_t>(total);
  if ((st.flags & kSendInFlight) != 0) {
    errno = EAGAIN;
    return -1;
  }
  // Must go now: what is queued leaves first, in the same write.
  constexpr std::size_t kMaxParts = 16;
  if (msg.msg_iovlen >= kMaxParts) {
    if (!send_queued_now(s.fd_, st)) {
      errno = EAGAIN;
      return -1;
    }
    return ::sendmsg(s.fd_, &msg, flags | MSG_NOSIGNAL);
  }
  iovec iov[kMaxParts];
  std::size_t cnt = 0;
  std::size_t queued = 0;
  if (st.queued != State::kNone) {
    const std::string_view q = queued_bytes(st);
    queued = q.size();
    iov[cnt++] = iovec{const_cast<char*>(q.data()), q.size()};
  }
  for (std::size_t i = 0; i < msg.msg_iovlen; ++i) iov[cnt++] = msg.msg_iov[i];
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = cnt;
  const ssize_t n = ::sendmsg(s.fd_, &m, flags | MSG_NOSIGNAL);
  if (n >= 0) st.wrote_directly = static_cast<std::uint8_t>(turns_);
  if (n < 0 || queued == 0) return n;
  if (static_cast<std::size_t>(n) < queued) {
    consume_queued(st, static_cast<std::size_t>(n));
    errno = EAGAIN;
    return -1;
  }
  consume_queued(st, queued);
  return n - static_cast<ssize_t>(queued);
}

bool Ring::may_write_directly(Socket& s) {
  State& st = s.ring_;
  if (st.queued == State::kNone) return true;
  if ((st.flags & kSendInFlight) != 0) return false;
  return send_queued_now(s.fd_, st);
}

void Ring::shutdown_write(Socket& s) {
  State& st = s.ring_;
  if (st.queued == State::kNone) {
    ::shutdown(s.fd_, SHUT_WR);
  } else {
    st.flags |= kShutPending;
  }
}

void Ring::wait_writable(Socket& s) {
  State& st = s.ring_;
  // With bytes queued, their send's completion is what frees room.
  if (st.queued == State::kNone && (st.flags & kPollArmed) == 0) st.flags |= kWantPoll;
  mark(st, st.slot);
}

void Ring::sent(Socket* s, int fd, State& st, std::uint32_t slot, int res) {
  st.flags &= static_cast<std::uint8_t>(~kSendInFlight);
  if (st.queued == State::kNone) return;
  const bool from_arena = (st.queued & kInArena) != 0;
  if (from_arena) --arenas_[(st.queued >> kArenaShift) & 1].in_flight;
  if (res < 0 && !(from_arena && res == -EAGAIN)) {
    st.send_error = static_cast<std::uint8_t>(-res);
    drop_queued(st);
  } else {
    consume_queued(st, res < 0 ? 0 : static_cast<std::size_t>(res));
    if (st.queued != State::kNone) {
      // The socket was full: what is left waits in a buffer of its own, for
      // a send that waits for room.
      if (from_arena) to_send_buffer(st);
      mark(st, slot);
      return;
    }
    if ((st.flags & kShutPending) != 0) {
      st.flags &= static_cast<std::uint8_t>(~kShutPending);
      ::shutdown(fd, SHUT_WR);
    }
  }
  if (s != nullptr) s->may_write_ = true;
}

void Ring::submit_arena() {
  Arena& a = arenas_[current_];
  for (; a.submitted < a.regions.size(); ++a.submitted) {
    const Region& r = a.regions[a.submitted];
    if (r.slot == State::kNone || r.begin == r.end) continue;
    const Entry e = table_.items[r.slot];
    const bool remnant = (e & 1) != 0;
    State& st = remnant ? reinterpret_cast<Remnant*>(e & ~Entry{1})->st
                        : reinterpret_cast<Socket*>(e)->ring_;
    const int fd =
        remnant ? reinterpret_cast<Remnant*>(e & ~Entry{1})->fd : reinterpret_cast<Socket*>(e)->fd_;
    io_uring_sqe* s = sqe();
    // Taken at once or not at all: no send of the arena outlives the turn's
    // enter, and the arena is written again after the next.
    io_uring_prep_send(s, fd, a.bytes + r.begin, r.end - r.begin, MSG_NOSIGNAL | MSG_DONTWAIT);
    io_uring_sqe_set_data64(s, user_data(r.slot, kSend));
    st.flags |= kSendInFlight;
    ++a.in_flight;
  }
  // The other arena takes the next turn's bytes once nothing of it is in flight.
  Arena& other = arenas_[current_ ^ 1];
  if (other.in_flight == 0) {
    other.used = 0;
    other.regions.clear();
    other.submitted = 0;
    current_ ^= 1;
  }
}

}  // namespace net
