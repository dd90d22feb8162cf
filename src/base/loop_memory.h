// The memory an event loop keeps for reuse, in one owner: the frames of its
// coroutines, and what the libraries above keep per loop (the transport's
// buffers and exchanges, the static route's open descriptors), each as a
// Part made on the loop's first use of it. The owner is a member of its loop:
// made and destroyed with it, used on the loop's thread only, installed on
// that thread by the loop (current()), and trimmed by it when it has been
// quiet. Libraries reach their part through current() without knowing the
// loop, so nothing here or in them depends on the transport.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "base/frame_cache.h"

namespace base {

class LoopMemory {
 public:
  // What one library keeps per loop. A part owns its memory and gives it back
  // when destroyed, which happens with the loop; parts must not refer to
  // each other.
  class Part {
   public:
    virtual ~Part() = default;
    // Gives back about half of what is kept unused, rounded up, so that
    // trims in a row empty it; returns the bytes given back.
    virtual std::size_t trim() noexcept { return 0; }
    // The bytes that trim() would work on: kept unused.
    virtual std::size_t kept_bytes() const noexcept { return 0; }

   protected:
    Part() = default;
  };

  LoopMemory() = default;
  LoopMemory(const LoopMemory&) = delete;
  LoopMemory& operator=(const LoopMemory&) = delete;
  // The parts go first, then the frames.
  ~LoopMemory() = default;

  // First, so that a frame allocation reaches it without an offset.
  FrameCache frames;

  // This loop's part of type T (default-constructed on first use).
  template <class T>
  T& part() {
    static_assert(std::is_base_of_v<Part, T>);
    Part* p = parts_[kSlot<T>].get();
    // Made out of line, so that the usual path stays a few loads.
    if (p == nullptr)
      p = make(kSlot<T>, []() -> std::unique_ptr<Part> { return std::make_unique<T>(); });
    return static_cast<T&>(*p);
  }

  // Trims the frames and every part (Part::trim); returns the bytes given back.
  std::size_t trim() noexcept;
  // The bytes of the frames and parts kept unused.
  std::size_t kept_bytes() const noexcept;
  // Whether anything is kept unused: kept_bytes() != 0, sooner.
  bool keeps_unused() const noexcept;

  // The memory installed on the calling thread by its loop, or null.
  static LoopMemory*& current() { return current_; }
  // The calling thread's loop's memory; on a thread without a loop, one that
  // lives as long as the thread (never installed, so its frames are unused).
  static LoopMemory& of_this_thread() {
    return current_ != nullptr ? *current_ : of_thread_without_loop();
  }

 private:
  // Parts of every type that any loop makes; a slot is given to each type
  // once, at start-up.
  static constexpr std::size_t kSlots = 8;
  static std::size_t next_slot();
  template <class T>
  static inline const std::size_t kSlot = next_slot();

  Part* make(std::size_t slot, std::unique_ptr<Part> (*maker)());
  static LoopMemory& of_thread_without_loop();

  static inline thread_local LoopMemory* current_ = nullptr;
  std::array<std::unique_ptr<Part>, kSlots> parts_{};
};

// Under AddressSanitizer every frame comes from the heap and goes back to it,
// so that a frame used after its coroutine ended is reported.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFramesKept = false;
#else
inline constexpr bool kFramesKept = true;
#endif

// A frame from the frame cache of the calling thread's loop, or from the heap
// without one.
inline void* allocate_frame(std::size_t size) {
  LoopMemory* memory = kFramesKept ? LoopMemory::current() : nullptr;
  if (memory != nullptr) return memory->frames.take(size);
  return ::operator new(FrameCache::rounded(size));
}

// Gives a frame of allocate_frame(size), made on this thread or any other,
// to the frame cache of the calling thread's loop, or to the heap without one.
inline void free_frame(void* p, std::size_t size) noexcept {
  LoopMemory* memory = kFramesKept ? LoopMemory::current() : nullptr;
  if (memory != nullptr) {
    memory->frames.give(p, size);
  } else {
    ::operator delete(p);
  }
}

}  // namespace base
