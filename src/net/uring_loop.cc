/*
 * Drives an io_uring event loop in turns: socket state changes are gathered as marked slots,
 * turned into submissions just before the wait, and answered by completions looked up through the
 * same slots. A turn prepares, submits and waits in one call, then reaps, and the first turn also
 * enables the ring. A table entry is a live socket's pointer, or a heap-allocated remnant with the
 * low bit set once the socket is gone but the ring still works for it. Per-socket flags record
 * what is outstanding, and a slot is freed once they are clear and nothing is queued.
 */
#include "net/uring_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "net/uring_codes.h"

namespace net {

using namespace ring_codes;

namespace {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 4096;
// DEFER_TASKRUN requires SINGLE_ISSUER, which binds the ring to one submitting thread. Because the
// ring starts disabled, that is the thread that enables it, not the one that constructs it.
// SUBMIT_ALL keeps one rejected entry from holding back the rest of a batch.
constexpr unsigned kSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                 IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE |
                                 IORING_SETUP_SUBMIT_ALL;
[[noreturn]] void fail(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// liburing 2.3 declares io_uring_enable_rings but does not export it.
int enable_rings(io_uring& ring) {
  // A raw system call reports failure as -1 with errno set, unlike liburing's negative error
  // returns, so start() reads errno.
  return static_cast<int>(
      ::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
}

void* map_populated(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // Failure becomes null, so release() can tell by a null test what was mapped.
  return p == MAP_FAILED ? nullptr : p;
}

// liburing maps a ring's queues with system calls of its own, which
// ThreadSanitizer does not see: a ring set up where another thread's ring
// was mapped before would look as if it wrote that ring's entries. Every
// ring given back happens before every ring set up after it.
#if defined(__SANITIZE_THREAD__)
char ring_memory;
void ring_memory_given_back() {
  __tsan_release(&ring_memory);
}
void ring_memory_taken() {
  __tsan_acquire(&ring_memory);
}
#else
void ring_memory_given_back() {}
void ring_memory_taken() {}
#endif

bool probe_ring() {
  io_uring ring{};
  io_uring_params p{};
  // The same flags as the real ring, so a kernel that refuses one of them fails here rather than
  // in the constructor.
  p.flags = kSetupFlags;
  p.cq_entries = 64;
  if (io_uring_queue_init_params(8, &ring, &p) != 0) return false;
  ring_memory_taken();
  bool ok = (p.features & IORING_FEAT_EXT_ARG) != 0 && (p.features & IORING_FEAT_NODROP) != 0;
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
    for (const int op :
         {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL})
      ok = ok && io_uring_opcode_supported(probe, op) != 0;
    io_uring_free_probe(probe);
  } else {
    ok = false;
  }
  if (ok) {
    void* mem = map_populated(4096);
    ok = mem != nullptr;
    if (ok) {
      io_uring_buf_reg reg{};
      reg.ring_addr = reinterpret_cast<std::uint64_t>(mem);
      reg.ring_entries = 8;
      reg.bgid = kBufferGroup;
      ok = io_uring_register_buf_ring(&ring, &reg, 0) == 0;
      ::munmap(mem, 4096);
    }
  }
  ok = ok && enable_rings(ring) == 0;
  // Announced before the exit: once the queues are unmapped, another thread may map its ring at
  // the same addresses.
  ring_memory_given_back();
  io_uring_queue_exit(&ring);
  return ok;
}

}  // namespace

bool ring_supported() {
  return probe_ring();
}

Ring::Ring(int wakeup_fd, unsigned receive_buffers)
    : wakeup_fd_(wakeup_fd), receive_buffers_(receive_buffers) {
  // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 300 & 299 is 296 and
  // is refused. Nothing has been acquired yet, so there is nothing to release.
  if (receive_buffers == 0 || (receive_buffers & (receive_buffers - 1)) != 0 ||
      receive_buffers > 32768)
    fail(EINVAL, "io_uring provided buffers");
  io_uring_params p{};
  p.flags = kSetupFlags;
  p.cq_entries = kCompletionEntries;
  int r = io_uring_queue_init_params(kSubmissionEntries, &ring_, &p);
  if (r != 0) fail(-r, "io_uring_queue_init_params");
  // A constructor that throws does not run the destructor, so each later failure calls release()
  // itself, and this flag tells it that the ring must be exited.
  initialized_ = true;
  ring_memory_taken();
  buffers_ = static_cast<io_uring_buf_ring*>(map_populated(buffer_ring_bytes()));
  buffer_bytes_ = static_cast<char*>(map_populated(std::size_t{receive_buffers_} * kReceiveSize));
  if (buffers_ == nullptr || buffer_bytes_ == nullptr) {
    release();
    fail(ENOMEM, "mmap");
  }
  io_uring_buf_ring_init(buffers_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(buffers_);
  reg.ring_entries = receive_buffers_;
  reg.bgid = kBufferGroup;
  r = io_uring_register_buf_ring(&ring_, &reg, 0);
  if (r != 0) {
    release();
    fail(-r, "io_uring_register_buf_ring");
  }
  for (unsigned i = 0; i < receive_buffers_; ++i) give_back(i);
  for (Arena& a : arenas_) {
    a.bytes = static_cast<char*>(map_populated(kArenaSize));
    if (a.bytes == nullptr) {
      release();
      fail(ENOMEM, "mmap");
    }
  }
  // This only fills a submission entry; it reaches the kernel with the first turn, after the ring
  // is enabled.
  arm_wakeup();
}

Ring::~Ring() {
  release();
}

// Serves both the destructor and a constructor that failed halfway, so each resource is tested
// before it is given back. The ring goes first, ahead of the receive memory and arenas its
// operations refer to.
void Ring::release() {
  if (initialized_) {
    ring_memory_given_back();
    io_uring_queue_exit(&ring_);
  }
  initialized_ = false;
  for (Entry e : table_.items) {
    // Free slots hold 0 and live sockets have the low bit clear, so this picks out the remnants,
    // which the ring owns together with their descriptors.
    if ((e & 1) != 0) {
      auto* r = reinterpret_cast<Remnant*>(e & ~Entry{1});
      ::close(r->fd);
      delete r;
    }
  }
  table_.items.clear();
  if (buffers_ != nullptr) ::munmap(buffers_, buffer_ring_bytes());
  if (buffer_bytes_ != nullptr)
    ::munmap(buffer_bytes_, std::size_t{receive_buffers_} * kReceiveSize);
  buffers_ = nullptr;
  buffer_bytes_ = nullptr;
  for (Arena& a : arenas_) {
    if (a.bytes != nullptr) ::munmap(a.bytes, kArenaSize);
    a.bytes = nullptr;
  }
}

void Ring::start() {
  if (enable_rings(ring_) != 0) fail(errno, "io_uring_register");
  // Saves looking the ring's descriptor up on every enter; optional.
  io_uring_register_ring_fd(&ring_);
  started_ = true;
}

io_uring_sqe* Ring::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  // A full queue is submitted early, without waiting, to make room. Entries prepared before may
  // therefore leave ahead of the turn's own submit, so fill each entry completely before asking
  // for another.
  while (s == nullptr) {
    io_uring_submit(&ring_);
    s = io_uring_get_sqe(&ring_);
  }
  return s;
}

void Ring::arm_wakeup() {
  io_uring_sqe* s = sqe();
  io_uring_prep_poll_multishot(s, wakeup_fd_, POLLIN);
  io_uring_sqe_set_data64(s, user_data(0, kWakeup));
  wakeup_armed_ = true;
}

void Ring::cancel(std::uint32_t slot, std::uint8_t op) {
  io_uring_sqe* s = sqe();
  // The cancel finds its target by user data, which must equal what the operation was submitted
  // with. Success posts no completion; a failure arrives as kIgnore and is dropped by complete().
  io_uring_prep_cancel64(s, user_data(slot, static_cast<Op>(op)), 0);
  s->flags |= IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(s, user_data(slot, kIgnore));
}

void Ring::mark(State& st, std::uint32_t slot) {
  // The flag keeps a slot from being listed again while it is waiting; prepare() clears it before
  // handling the slot.
  if ((st.flags & kDirty) != 0) return;
  st.flags |= kDirty;
  dirty_.push_back(slot);
}

// ---- sockets ------------------------------------------------------------------

void Ring::add(Socket& s) {
  const std::uint32_t slot = table_.take();
  table_.items[slot] = reinterpret_cast<Entry>(&s);
  s.ring_ = State{};
  s.ring_.slot = slot;
  // Nothing is submitted here: the mark makes the next prepare() arm the first receive.
  mark(s.ring_, slot);
}

void Ring::free_slot(std::uint32_t slot) {
  // A zero entry makes a leftover mark or a late completion for this slot a no-op.
  table_.items[slot] = 0;
  table_.give(slot);
}

void Ring::remove(Socket& s) {
  // A copy, because the state may have to outlive the socket inside a remnant.
  State st = s.ring_;
  // Bytes that came and were never read: closing resets the connection, as
  // the kernel does when a socket closes with unread bytes (and what was
  // not yet sent is dropped with it).
  const bool unread = st.received != State::kNone;
  release_received(st);
  // With a send in flight, a direct send could overtake its bytes, so the queue is left alone
  // then.
  if (st.queued != State::kNone && (st.flags & kSendInFlight) == 0 && !send_queued_now(s.fd_, st)) {
    // What did not fit into the socket waits for room in a buffer of its own.
    if (unread) {
      drop_queued(st);
    } else if ((st.queued & kInArena) != 0) {
      to_send_buffer(st);
    }
  }
  if (unread) {
    // Lingering for zero seconds makes close() send a reset instead of an orderly end. When a
    // remnant takes over, the option stays on the descriptor until its close.
    const linger reset{1, 0};
    ::setsockopt(s.fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const bool pending =
      (st.flags & (kReceiveArmed | kPollArmed | kSendInFlight)) != 0 || st.queued != State::kNone;
  if (!pending) {
    ::close(s.fd_);
    free_slot(st.slot);
    return;
  }
  auto* r = new Remnant{s.fd_, st};
  // Clearing kDirty lets mark() list the slot again even if the socket was already listed. The
  // other two flags are requests of the socket that is going away; prepare() cancels a remnant's
  // receive by itself.
  r->st.flags &= static_cast<std::uint8_t>(~(kDirty | kWantPoll | kStopReceiving));
  // Alignment leaves the low bit of a Remnant's address zero, so it can serve as the tag.
  table_.items[st.slot] = reinterpret_cast<Entry>(r) | 1;
  mark(r->st, st.slot);
}

// May delete `r`, so callers must not touch it or its state afterwards.
void Ring::finish_if_done(Remnant* r) {
  // Once the ring holds nothing of it (a mark left for it finds its slot free).
  const State& st = r->st;
  if ((st.flags & (kReceiveArmed | kPollArmed | kSendInFlight)) != 0 || st.queued != State::kNone)
    return;
  if (r->dropped_unread) {
    const linger reset{1, 0};
    ::setsockopt(r->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(r->fd);
  free_slot(st.slot);
  delete r;
}

// ---- the turn --------------------------------------------------------------------

void Ring::prepare_socket(int fd, State& st, std::uint32_t slot) {
  if ((st.flags & kStopReceiving) != 0) {
    st.flags &= static_cast<std::uint8_t>(~kStopReceiving);
    // kReceiveArmed stays set after the cancel is queued, which keeps the block below from arming
    // a second receive beside the one still ending.
    if ((st.flags & kReceiveArmed) != 0) cancel(slot, kReceive);
  }
  // A receive that ended by itself meanwhile (out of buffers) left nothing
  // to cancel: once all held is read, the socket receives again.
  if (st.received == State::kNone && (st.flags & (kReceiveArmed | kEof)) == 0 &&
      st.read_error == 0) {
    io_uring_sqe* s = sqe();
    // No address or length is given: the kernel picks a buffer from the group for each arrival.
    io_uring_prep_recv_multishot(s, fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(s, user_data(slot, kReceive));
    st.flags |= kReceiveArmed;
  }
  // One send per socket at a time keeps the bytes in order. Bytes still in an arena are skipped,
  // as submit_arena() handles those.
  if (st.queued != State::kNone && (st.queued & kInArena) == 0 && (st.flags & kSendInFlight) == 0) {
    SendBuffer& b = sends_.items[st.queued];
    if (b.begin < b.end) {
      io_uring_sqe* s = sqe();
      io_uring_prep_send(s, fd, b.bytes.get() + b.begin, b.end - b.begin, MSG_NOSIGNAL);
      io_uring_sqe_set_data64(s, user_data(slot, kSend));
      st.flags |= kSendInFlight;
    }
  }
  if ((st.flags & kWantPoll) != 0) {
    st.flags &= static_cast<std::uint8_t>(~kWantPoll);
    // With bytes queued no poll is needed: the completion of their send notifies the socket as
    // well.
    if ((st.flags & kPollArmed) == 0 && st.queued == State::kNone) {
      io_uring_sqe* s = sqe();
      io_uring_prep_poll_add(s, fd, POLLOUT);
      io_uring_sqe_set_data64(s, user_data(slot, kPollOut));
      st.flags |= kPollArmed;
    }
  }
}

void Ring::prepare() {
  ++turns_;
  // Spilling comes first because it frees provided buffers, which the advance below then returns
  // to the kernel in time for this turn's receives.
  spill_received();
  // What was given back is the kernel's again before anything is submitted.
  if (buffers_to_add_ != 0) {
    io_uring_buf_ring_advance(buffers_, static_cast<int>(buffers_to_add_));
    buffers_to_add_ = 0;
  }
  submit_arena();
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    const std::uint32_t slot = dirty_[i];
    const Entry e = table_.items[slot];
    if (e == 0) continue;
    if ((e & 1) == 0) {
      Socket* s = reinterpret_cast<Socket*>(e);
      // A slot can be listed twice, for example when a marked socket is removed and its remnant
      // marked again. The first visit clears the flag and the second stops here.
      if ((s->ring_.flags & kDirty) == 0) continue;
      s->ring_.flags &= static_cast<std::uint8_t>(~kDirty);
      prepare_socket(s->fd_, s->ring_, slot);
      continue;
    }
    auto* r = reinterpret_cast<Remnant*>(e & ~Entry{1});
    if ((r->st.flags & kDirty) == 0) continue;
    r->st.flags &= static_cast<std::uint8_t>(~kDirty);
    if (!r->cancel_sent) {
      r->cancel_sent = true;
      if ((r->st.flags & kReceiveArmed) != 0) cancel(slot, kReceive);
      if ((r->st.flags & kPollArmed) != 0) cancel(slot, kPollOut);
    }
    // Nothing more is received for a remnant; what it queued still leaves.
    r->st.flags |= kEof;
    // With kEof set this cannot arm a new receive, but it can still submit a send from the
    // remnant's own buffer.
    prepare_socket(r->fd, r->st, slot);
    finish_if_done(r);
  }
  dirty_.clear();
  if (!wakeup_armed_) arm_wakeup();
}

bool Ring::turn(int timeout_ms, bool& woken) {
  if (!started_) start();
  prepare();
  bool timed_out = false;
  if (timeout_ms < 0) {
    io_uring_submit_and_wait(&ring_, 1);
  } else {
    __kernel_timespec ts{};
    // 1500 ms becomes 1 s and 500,000,000 ns; 0 looks for completions without waiting.
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
    io_uring_cqe* cqe = nullptr;
    timed_out = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr) == -ETIME;
  }
  woken_ = false;
  const bool came = reap();
  woken = woken_;
  // Completions may be found even when the wait reports its time limit, and then the turn does not
  // count as timed out.
  return timed_out && !came;
}

bool Ring::reap() {
  bool came = false;
  constexpr unsigned kBatch = 64;
  Completion batch[kBatch];
  while (true) {
    unsigned n = 0;
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      // Copied out because advancing the queue lets the kernel overwrite these entries. Handlers
      // thus run with no queue position held: 150 waiting completions are handled as 64, 64 and
      // 22, plus whatever arrives meanwhile.
      batch[n++] = Completion{cqe->user_data, cqe->res, cqe->flags};
      if (n == kBatch) break;
    }
    if (n == 0) break;
    came = true;
    io_uring_cq_advance(&ring_, n);
    for (unsigned i = 0; i < n; ++i) complete(batch[i]);
  }
  return came;
}

void Ring::complete(const Completion& c) {
  // The operation sits in the low 8 bits and the slot above them: 1283 is operation 3 on slot 5,
  // since 5 * 256 + 3 = 1283.
  const auto op = static_cast<std::uint8_t>(c.user_data & 0xff);
  if (op == kWakeup) {
    woken_ = true;
    // Without the MORE flag the multishot poll has ended, and the next prepare() arms it again.
    if ((c.flags & IORING_CQE_F_MORE) == 0) wakeup_armed_ = false;
    return;
  }
  if (op == kIgnore) return;
  const auto slot = static_cast<std::uint32_t>(c.user_data >> 8);
  const Entry e = slot < table_.items.size() ? table_.items[slot] : 0;
  if (e == 0) return;
  if ((e & 1) == 0) {
    completed(reinterpret_cast<Socket*>(e), nullptr, op, c);
  } else {
    completed(nullptr, reinterpret_cast<Remnant*>(e & ~Entry{1}), op, c);
  }
}

void Ring::completed(Socket* s, Remnant* r, std::uint8_t op, const Completion& c) {
  State& st = s != nullptr ? s->ring_ : r->st;
  const std::uint32_t slot = st.slot;
  if (op == kReceive) {
    received(s, st, slot, c);
    // Nobody will read a remnant's bytes, so what they occupy is released at once, and the flag
    // makes the final close a reset.
    if (r != nullptr && st.received != State::kNone) {
      r->dropped_unread = true;
      release_received(st);
    }
  } else if (op == kSend) {
    sent(s, s != nullptr ? s->fd_ : r->fd, st, slot, c.res);
  } else if (op == kPollOut) {
    // This poll is single-shot, so its completion ends it; another wait for room needs a new one.
    st.flags &= static_cast<std::uint8_t>(~kPollArmed);
    if (s != nullptr) s->may_write_ = true;
  }
  if (s != nullptr) {
    s->notify();  // may destroy the socket: nothing of it is used after
  } else {
    finish_if_done(r);
  }
}

}  // namespace net
