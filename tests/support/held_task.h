// A root for a chain of tasks that the test owns: HeldTask starts the task at
// once, like http::spawn, but keeps its frame instead of freeing it at the
// end, so that a test can destroy the chain while it waits (and see that the
// chain and every wait in it clean up after themselves).
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include "http/task.h"

namespace support {

class HeldTask {
 public:
  struct promise_type {
    bool ended = false;
    HeldTask get_return_object() { return HeldTask(Handle::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept { ended = true; }
    void unhandled_exception() noexcept { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  static HeldTask start(http::Task<void> task) { return run(std::move(task)); }

  HeldTask(HeldTask&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  HeldTask& operator=(HeldTask&&) = delete;
  ~HeldTask() { destroy(); }

  bool ended() const { return h_ && h_.promise().ended; }
  // Destroys the root frame, and with it whatever it awaits.
  void destroy() {
    if (h_) std::exchange(h_, {}).destroy();
  }

 private:
  explicit HeldTask(Handle h) : h_(h) {}
  static HeldTask run(http::Task<void> task) { co_await std::move(task); }
  Handle h_;
};

}  // namespace support
