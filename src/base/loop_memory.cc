/*
 * Numbers the part types, builds a loop's parts on demand, and adds up trimming and byte counts
 * over the frame cache and the parts made so far.
 */
#include "base/loop_memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base {

std::size_t LoopMemory::next_slot() {
  static std::atomic<std::size_t> next{0};
  // Relaxed order is enough: the numbers only have to differ, and no other data is published
  // through the counter.
  const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kSlots) {
    std::fputs("base::LoopMemory: more kinds of parts than kSlots\n", stderr);
    std::abort();
  }
  return slot;
}

LoopMemory::Part* LoopMemory::make(std::size_t slot, std::unique_ptr<Part> (*maker)()) {
  // The slot must still be null, as part() checks: a second store would destroy a part already
  // handed out by reference.
  parts_[slot] = maker();
  return parts_[slot].get();
}

std::size_t LoopMemory::trim() noexcept {
  std::size_t freed = frames.trim();
  for (const auto& p : parts_) {
    if (p) freed += p->trim();
  }
  return freed;
}

std::size_t LoopMemory::kept_bytes() const noexcept {
  std::size_t bytes = frames.kept_bytes();
  for (const auto& p : parts_) {
    if (p) bytes += p->kept_bytes();
  }
  return bytes;
}

bool LoopMemory::keeps_unused() const noexcept {
  if (frames.kept_bytes() != 0) return true;
  for (const auto& p : parts_) {
    if (p && p->kept_bytes() != 0) return true;
  }
  return false;
}

LoopMemory& LoopMemory::of_thread_without_loop() {
  thread_local LoopMemory mine;
  return mine;
}

}  // namespace base
