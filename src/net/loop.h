// The event loop of one thread: an epoll instance or an io_uring ring for its
// sockets (net/uring_loop.h), the functions posted to it from other threads
// (behind a mutex, with an eventfd to wake it), the time limits of lingering
// closes, the coroutines that gave way to the others for a turn, and the
// memory it keeps for reuse (base::LoopMemory: frames, pools, descriptors).
// A socket and every coroutine of its connection stay on the loop that
// adopted them.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http/task.h"
#include "net/socket.h"

namespace net {

class Ring;

// How a loop waits for its sockets. kRing falls back to kEpoll where the
// kernel lacks what the ring needs.
enum class Backend { kEpoll, kRing };

// The backend loops use: kRing when the kernel offers what it needs (the
// probe, net/uring_loop.h), unless the environment variable VELMORA_LOOP is
// "epoll" or the process runs under valgrind. choose_backend decides anew;
// default_backend once per process.
Backend choose_backend();
Backend default_backend();

// The receive buffers of a ring loop: as many receives may complete in one
// turn; the others are made again at the next.
inline constexpr unsigned kRingReceiveBuffers = 256;

class Loop final : public http::Executor {
 public:
  using Clock = std::chrono::steady_clock;

  // A loop that has waited this long without an event while its memory kept
  // anything unused gives back half of it (base::LoopMemory::trim), so that
  // it does not keep the memory of its busiest moment for good.
  static constexpr std::chrono::milliseconds kQuietTrim{10000};

  // Makes the epoll instance (or the ring, with `receive_buffers`: a power of
  // two) and the eventfd; throws std::system_error. A ring the kernel
  // refuses leaves the loop on epoll.
  explicit Loop(std::chrono::milliseconds quiet_trim = kQuietTrim,
                Backend backend = default_backend(),
                unsigned receive_buffers = kRingReceiveBuffers);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // May be called from any thread: `fn` runs on the loop's thread at its next turn.
  void post(std::function<void()> fn) override;
  // Turns forever on the calling thread.
  [[noreturn]] void run();
  // One turn on the calling thread: waits for events up to `timeout_ms` (-1:
  // until something happens) or the next time limit, then handles the events,
  // the posted functions and the time limits that have passed.
  void run_once(int timeout_ms);

  struct ReadableUntil;
  // co_await: until `s` may be read (true), or `deadline` has passed (false).
  ReadableUntil readable_until(Socket& s, Clock::time_point deadline);

  struct Yield;
  // co_await: gives way to everything else that is ready. The coroutine goes
  // on in the next turn, after that turn's events: a connection that always
  // has work cannot keep the others of its loop waiting. `owner` is the
  // connection's (http::HeldAnswers), restored when it goes on.
  Yield yield(http::HeldAnswers* owner);

  // Counts the turns: what a connection may do in one is bounded (Socket::spend).
  std::uint64_t turn() const { return turn_; }

  int epoll_fd() const { return epoll_; }
  base::LoopMemory& memory() { return memory_; }
  Backend backend() const { return ring_ ? Backend::kRing : Backend::kEpoll; }

 private:
  friend class Socket;
  using Timers = std::multimap<Clock::time_point, ReadableUntil*>;
  // Makes this the executor and memory_ the loop memory of the calling thread.
  void install();
  int wait_timeout(int timeout_ms) const;
  // Waits up to `timeout` ms and handles what came: true when the wait ran
  // to its time limit and nothing came (not when a signal cut it short);
  // `woken` when post() wrote the eventfd.
  bool wait_epoll(int timeout, bool& woken);
  void run_posted();
  void run_timers();
  void run_yielded();

  struct Yielded {
    std::coroutine_handle<> handle;
    http::HeldAnswers* owner;
  };

  int epoll_ = -1;   // without a ring
  int wakeup_ = -1;  // the eventfd that post() writes
  std::unique_ptr<Ring> ring_;
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  bool signalled_ = false;                     // guarded by mutex_: wakeup_ was written
  std::vector<std::function<void()>> running_;
  Timers timers_;
  std::vector<Yielded> yielded_;   // gave way in this turn
  std::vector<Yielded> resuming_;  // gave way in the last turn: go on in this one
  std::uint64_t turn_ = 1;
  std::chrono::milliseconds quiet_trim_;
  bool nothing_kept_ = false;  // a quiet turn trimmed memory_ empty, and nothing ran since
  base::LoopMemory memory_;
};

struct Loop::Yield {
  Loop* loop;
  http::HeldAnswers* owner;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop->yielded_.push_back({h, owner}); }
  void await_resume() const noexcept {}
};

inline Loop::Yield Loop::yield(http::HeldAnswers* owner) {
  return Yield{this, owner};
}

// `armed` while the time limit is in the loop's timers: from the suspension
// until the coroutine goes on (run_timers takes the limit out itself before
// it resumes the coroutine, which then sees `timed_out`). A frame destroyed
// while it waits takes its limit and its place as the socket's reader back,
// so that neither the loop's timers nor an event of the socket later resumes
// the freed frame.
struct Loop::ReadableUntil {
  Loop* loop;
  Socket* socket;
  Clock::time_point deadline;
  Timers::iterator timer{};
  bool armed = false;
  bool timed_out = false;

  ~ReadableUntil() {
    if (!armed) return;
    loop->timers_.erase(timer);
    socket->forget_reader();
  }
  bool await_ready() const noexcept { return socket->may_read(); }
  void await_suspend(std::coroutine_handle<> h) {
    socket->wait(Socket::kReader, h);
    timer = loop->timers_.emplace(deadline, this);
    armed = true;
  }
  bool await_resume() {
    if (std::exchange(armed, false) && !timed_out) loop->timers_.erase(timer);
    return !timed_out;
  }
};

inline Loop::ReadableUntil Loop::readable_until(Socket& s, Clock::time_point deadline) {
  return ReadableUntil{this, &s, deadline};
}

}  // namespace net
