// The coroutine type of the template executor. Awaiting a Job runs it at once,
// like a call; when it ends the awaiter goes on without suspending. A Pause
// suspends the whole chain instead: each awaiter sees its Job unfinished and
// suspends too, up to the driver, which later resumes the paused frame and,
// as each Job of the chain ends, its awaiter (drive()). No step relies on the
// compiler turning a resumption into a tail call, so long runs of blocks never
// grow the stack. Frames come from the frame cache of the thread's event loop
// (base/loop_memory.h), so running a template there allocates nothing per
// block.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

#include "base/loop_memory.h"

namespace templating::detail {

class [[nodiscard]] Job {
 public:
  struct promise_type {
    std::coroutine_handle<promise_type> continuation;  // the awaiter once paused; null for the root
    bool ok = false;
    std::exception_ptr fault;

    Job get_return_object() { return Job(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(bool r) { ok = r; }
    void unhandled_exception() { fault = std::current_exception(); }

    static void* operator new(std::size_t size) { return base::allocate_frame(size); }
    static void operator delete(void* p, std::size_t size) noexcept { base::free_frame(p, size); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Job(Job&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (h_) h_.destroy();  // a paused chain is torn down from its root
  }

  bool await_ready() const noexcept { return false; }
  // Runs the Job; the awaiter suspends only when the Job paused.
  bool await_suspend(Handle parent) {
    h_.resume();
    if (h_.done()) return false;
    h_.promise().continuation = parent;
    return true;
  }
  bool await_resume() { return take(); }

  // For the driver of a root Job.
  Handle handle() const { return h_; }
  bool done() const { return h_.done(); }
  // The outcome of a finished Job (false: it failed, and the executor holds
  // the error); rethrows what escaped it.
  bool take() {
    if (h_.promise().fault) std::rethrow_exception(h_.promise().fault);
    return h_.promise().ok;
  }

 private:
  explicit Job(Handle h) : h_(h) {}
  Handle h_;
};

// Suspends the running chain; drive() gets control back and resumes the
// paused frame, which it finds in `*resume_at`, on its next call.
struct Pause {
  Job::Handle* resume_at;
  bool await_ready() const noexcept { return false; }
  void await_suspend(Job::Handle h) const noexcept { *resume_at = h; }
  void await_resume() const noexcept {}
};

// Resumes `*resume_at` (the frame that paused, or the root before its start)
// and, as each Job of the chain ends, its awaiter; returns false when a Pause
// was reached again, true when the root Job has ended.
inline bool drive(Job::Handle* resume_at) {
  Job::Handle h = std::exchange(*resume_at, {});
  while (true) {
    h.resume();
    if (*resume_at) return false;
    const Job::Handle next = h.promise().continuation;
    if (!next) return true;
    h = next;
  }
}

}  // namespace templating::detail
