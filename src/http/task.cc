#include "http/task.h"

namespace http {

Executor*& Executor::current() {
  thread_local Executor* executor = nullptr;
  return executor;
}

HeldAnswers*& HeldAnswers::running() {
  thread_local HeldAnswers* held = nullptr;
  return held;
}

}  // namespace http
