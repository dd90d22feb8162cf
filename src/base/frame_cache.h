// Memory of coroutine frames, kept by size once their coroutines end so that
// the next ones of the same size cost no allocation: the frames of the
// server's tasks (http/task.h) and of the template executor
// (templating/job.h) both come from here. A cache is used on one thread only:
// a loop's is part of the loop's memory (base/loop_memory.h, which also has
// allocate_frame and free_frame); on a thread without a loop, frames come
// from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace base {

class FrameCache {
 public:
  // Sizes are rounded up to a multiple of kGrain: class c holds frames of
  // c * kGrain + 1 to (c + 1) * kGrain bytes. The largest frame kept is
  // kClasses * kGrain = 2,048 bytes; a larger one goes back to the heap.
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kClasses = 32;
  // At most this many frames of each class are kept (why: http/retention.h,
  // the list of every cap on memory kept for reuse).
  static constexpr std::size_t kKeepPerClass = 64;
  static constexpr std::size_t kLargestKept = kClasses * kGrain;

  static constexpr std::size_t class_of(std::size_t size) {
    return size == 0 ? 0 : (size - 1) / kGrain;
  }
  // What a frame of `size` bytes is allocated with, so that any cache can
  // keep it later.
  static constexpr std::size_t rounded(std::size_t size) {
    return size > kLargestKept ? size : (class_of(size) + 1) * kGrain;
  }

  FrameCache() = default;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;
  ~FrameCache();

  void* take(std::size_t size) {
    const std::size_t c = class_of(size);
    if (c < kClasses && lists_[c] != nullptr) {
      Free* f = lists_[c];
      lists_[c] = f->next;
      --counts_[c];
      return f;
    }
    return ::operator new(rounded(size));
  }
  // `p` came from take(size) of this or any other cache, or from
  // allocate_frame(size).
  void give(void* p, std::size_t size) noexcept {
    const std::size_t c = class_of(size);
    if (c >= kClasses || counts_[c] >= kKeepPerClass) {
      ::operator delete(p);
      return;
    }
    lists_[c] = ::new (p) Free{lists_[c]};
    ++counts_[c];
  }

  // Gives back to the heap half of the frames that each class keeps unused,
  // rounded up so that trims in a row empty the cache; those kept longest go
  // first. A loop that once had a peak then does not keep its memory for
  // good: meant to be called now and then while the loop is quiet. Returns
  // the bytes given back.
  std::size_t trim() noexcept;
  // The bytes of the frames kept unused.
  std::size_t kept_bytes() const noexcept;

 private:
  struct Free {
    Free* next;
  };
  Free* lists_[kClasses] = {};
  std::uint32_t counts_[kClasses] = {};
};

}  // namespace base
