#include "net/loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/uring_loop.h"

namespace net {

namespace {
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

Backend choose_backend() {
  const char* forced = std::getenv("VELMORA_LOOP");
  if (forced != nullptr && std::string_view(forced) == "epoll") return Backend::kEpoll;
  // Valgrind (3.19) keeps its lock while a thread waits in io_uring_enter,
  // which stops every other thread: under it the loops wait with epoll.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::string_view(preload).find("vgpreload") != std::string_view::npos)
    return Backend::kEpoll;
  return ring_supported() ? Backend::kRing : Backend::kEpoll;
}

Backend default_backend() {
  static const Backend chosen = choose_backend();
  return chosen;
}

Loop::Loop(std::chrono::milliseconds quiet_trim, Backend backend, unsigned receive_buffers)
    : quiet_trim_(quiet_trim) {
  wakeup_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeup_ < 0) throw_errno("eventfd");
  if (backend == Backend::kRing) {
    try {
      ring_ = std::make_unique<Ring>(wakeup_, receive_buffers);
      return;
    } catch (const std::system_error&) {
      // The kernel refused what it offered when probed (memory, limits):
      // this loop waits with epoll.
    }
  }
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    const int err = errno;
    ::close(wakeup_);
    throw std::system_error(err, std::generic_category(), "epoll_create1");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &ev);
}

Loop::~Loop() {
  if (Executor::current() == this) Executor::current() = nullptr;
  if (base::LoopMemory::current() == &memory_) base::LoopMemory::current() = nullptr;
  ring_.reset();
  ::close(wakeup_);
  if (epoll_ >= 0) ::close(epoll_);
}

void Loop::install() {
  Executor::current() = this;
  base::LoopMemory::current() = &memory_;
}

void Loop::post(std::function<void()> fn) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeup_, &one, sizeof one);
  }
}

void Loop::run() {
  while (true) run_once(-1);
}

int Loop::wait_timeout(int timeout_ms) const {
  if (timers_.empty()) return timeout_ms;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
  const int ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
  return timeout_ms < 0 || ms < timeout_ms ? ms : timeout_ms;
}

void Loop::run_once(int timeout_ms) {
  install();
  ++turn_;
  // What gave way in the last turn goes on in this one, after its events:
  // the wait for them does not wait.
  resuming_.swap(yielded_);
  int timeout = resuming_.empty() ? wait_timeout(timeout_ms) : 0;
  // A wait that may be long is cut at quiet_trim_ unless the last turn was a
  // trim that left nothing kept; one that then ends with no event found the
  // loop quiet that long. No turn but a quiet one looks at the memory.
  const auto trim_ms = static_cast<int>(quiet_trim_.count());
  const bool trim_if_quiet = !nothing_kept_ && (timeout < 0 || timeout > trim_ms);
  if (trim_if_quiet) timeout = trim_ms;
  bool woken = false;
  const bool waited_quietly = ring_ ? ring_->turn(timeout, woken) : wait_epoll(timeout, woken);
  const bool quiet = waited_quietly && trim_if_quiet;
  if (quiet) memory_.trim();
  if (woken) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wakeup_, &count, sizeof count);
    run_posted();
  }
  if (!timers_.empty()) run_timers();
  if (!resuming_.empty()) run_yielded();
  nothing_kept_ = quiet && !memory_.keeps_unused();
}

bool Loop::wait_epoll(int timeout, bool& woken) {
  constexpr int kMaxEvents = 128;
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == this) {
      woken = true;
    } else {
      static_cast<Socket*>(events[i].data.ptr)->on_events(events[i].events);
    }
  }
  return n == 0;
}

void Loop::run_yielded() {
  for (const Yielded& y : resuming_) {
    const http::ResumingFor resuming(y.owner);
    y.handle.resume();
  }
  resuming_.clear();
}

void Loop::run_posted() {
  {
    const std::lock_guard lock(mutex_);
    running_.swap(posted_);
    signalled_ = false;
  }
  for (auto& fn : running_) fn();
  running_.clear();
}

void Loop::run_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    ReadableUntil* w = timers_.begin()->second;
    timers_.erase(timers_.begin());
    w->timed_out = true;
    const http::ResumingFor resuming(w->socket->owner_);
    w->socket->take_waiter().resume();
  }
}

}  // namespace net
