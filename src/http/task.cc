#include "http/task.h"

namespace http {

FrameCache::~FrameCache() {
  for (Free*& head : lists_) {
    while (head != nullptr) {
      Free* next = head->next;
      ::operator delete(head);
      head = next;
    }
  }
}

Executor*& Executor::current() {
  thread_local Executor* executor = nullptr;
  return executor;
}

HeldAnswers*& HeldAnswers::running() {
  thread_local HeldAnswers* held = nullptr;
  return held;
}

}  // namespace http
