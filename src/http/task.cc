/*
 * Keeps one executor slot and one answer-holder slot per thread, and stops the process on an empty
 * await.
 */
#include "http/task.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace http {

void detail::awaited_empty_task() noexcept {
  constexpr std::string_view kMessage =
      "http::Task: co_await of an empty task (moved from, or awaited already)\n";
  // A failed or short write is ignored, as the process aborts regardless.
  [[maybe_unused]] const ssize_t n = ::write(2, kMessage.data(), kMessage.size());
  std::abort();
}

// Returns a reference so callers can install an executor and later restore the previous one.
Executor*& Executor::current() {
  thread_local Executor* executor = nullptr;
  return executor;
}

HeldAnswers*& HeldAnswers::running() {
  thread_local HeldAnswers* held = nullptr;
  return held;
}

}  // namespace http
