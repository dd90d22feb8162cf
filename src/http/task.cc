#include "http/task.h"

#include <new>

namespace http {

namespace {
std::size_t class_of(std::size_t size) {
  return (size + FrameCache::kGrain - 1) / FrameCache::kGrain;
}
}  // namespace

FrameCache::~FrameCache() {
  for (Free*& head : lists_) {
    while (head != nullptr) {
      Free* next = head->next;
      ::operator delete(head);
      head = next;
    }
  }
}

void* FrameCache::take(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c < kClasses && lists_[c] != nullptr) {
    Free* f = lists_[c];
    lists_[c] = f->next;
    --counts_[c];
    return f;
  }
  return ::operator new(c* kGrain);
}

void FrameCache::give(void* p, std::size_t size) {
  const std::size_t c = class_of(size);
  if (c >= kClasses || counts_[c] >= kKeepPerClass) {
    ::operator delete(p);
    return;
  }
  lists_[c] = new (p) Free{lists_[c]};
  ++counts_[c];
}

FrameCache*& FrameCache::current() {
  thread_local FrameCache* cache = nullptr;
  return cache;
}

Executor*& Executor::current() {
  thread_local Executor* executor = nullptr;
  return executor;
}

namespace detail {

void* allocate_frame(std::size_t size) {
  FrameCache* cache = FrameCache::current();
  if (cache != nullptr) return cache->take(size);
  // The same rounding as a cache, so that any cache can keep the frame later.
  return ::operator new(class_of(size) * FrameCache::kGrain);
}

void free_frame(void* p, std::size_t size) {
  FrameCache* cache = FrameCache::current();
  if (cache != nullptr) {
    cache->give(p, size);
  } else {
    ::operator delete(p);
  }
}

}  // namespace detail
}  // namespace http
