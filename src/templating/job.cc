// The frame pool of the executor's coroutines. Frames of one size class are
// kept on a per-thread free list; a frame freed on another thread than the one
// that made it simply joins that thread's list.
#include "templating/job.h"

#include <new>

namespace templating::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 32;       // frames up to 2 KiB are pooled
constexpr std::size_t kKeepPerClass = 64;  // enough for deep nesting; the rest goes back

struct FreeFrame {
  FreeFrame* next;
};

class FramePool {
 public:
  ~FramePool() {
    alive_ = false;
    for (FreeFrame*& head : heads_) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
  }
  void* take(std::size_t cls) {
    FreeFrame* f = heads_[cls];
    if (f == nullptr) return ::operator new((cls + 1) * kGrain);
    heads_[cls] = f->next;
    --counts_[cls];
    return f;
  }
  void give(void* p, std::size_t cls) noexcept {
    if (!alive_ || counts_[cls] == kKeepPerClass) {
      ::operator delete(p);
      return;
    }
    heads_[cls] = new (p) FreeFrame{heads_[cls]};
    ++counts_[cls];
  }

 private:
  FreeFrame* heads_[kClasses] = {};
  std::size_t counts_[kClasses] = {};
  bool alive_ = true;
};

thread_local FramePool pool;

std::size_t size_class(std::size_t size) {
  return (size - 1) / kGrain;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  if (!kPooled || size == 0 || size_class(size) >= kClasses) return ::operator new(size);
  return pool.take(size_class(size));
}

void free_frame(void* p, std::size_t size) noexcept {
  if (!kPooled || size == 0 || size_class(size) >= kClasses) {
    ::operator delete(p);
    return;
  }
  pool.give(p, size_class(size));
}

}  // namespace templating::detail
