/*
 * Frees the unused frames, which are chained through their own first bytes in one list per size
 * class: all of them on destruction, the older half of each class on a trim.
 */
#include "base/frame_cache.h"

namespace base {

FrameCache::~FrameCache() {
  for (Free*& head : lists_) {
    while (head != nullptr) {
      Free* next = head->next;
      ::operator delete(head);
      head = next;
    }
  }
}

std::size_t FrameCache::trim() noexcept {
  std::size_t freed = 0;
  for (std::size_t c = 0; c < kClasses; ++c) {
    // The first frames of a list were given last: they are the ones kept.
    const std::uint32_t keep = counts_[c] / 2;
    Free** link = &lists_[c];
    // With 5 frames keep is 2: the link stops at the second frame's next, and the 3 behind it are
    // freed. A single frame gives keep 0.
    for (std::uint32_t i = 0; i < keep; ++i) link = &(*link)->next;
    Free* f = *link;
    *link = nullptr;
    while (f != nullptr) {
      Free* next = f->next;
      ::operator delete(f);
      freed += (c + 1) * kGrain;
      f = next;
    }
    counts_[c] = keep;
  }
  return freed;
}

std::size_t FrameCache::kept_bytes() const noexcept {
  std::size_t bytes = 0;
  for (std::size_t c = 0; c < kClasses; ++c) bytes += counts_[c] * (c + 1) * kGrain;
  return bytes;
}

}  // namespace base
