// The frame cache: frames reused by size class, the largest kept, and trims
// that give back half of what is kept each time.
#include "base/frame_cache.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/loop_memory.h"

namespace base {
namespace {

TEST(FrameCache, GivesBackFramesOfTheSameSizeClassOnly) {
  FrameCache cache;
  void* a = cache.take(100);
  cache.give(a, 100);
  EXPECT_EQ(cache.take(120), a) << "a frame of the same 64-byte class was not reused";
  void* b = cache.take(100);
  EXPECT_NE(b, a);
  cache.give(b, 100);
  void* c = cache.take(300);
  EXPECT_NE(c, b) << "a frame was handed out for a larger size";
  cache.give(a, 120);
  cache.give(c, 300);
  // Too large to keep: goes back to the heap (ASan checks the pairing).
  cache.give(cache.take(1 << 16), 1 << 16);
}

TEST(FrameCache, KeepsFramesUpToTheLargestSizeItNames) {
  struct Case {
    std::size_t size;
    std::size_t kept_bytes;  // after one frame of `size` was given back
  };
  const Case cases[] = {
      {1, 64},
      {64, 64},
      {65, 128},
      {FrameCache::kLargestKept - 1, FrameCache::kLargestKept},
      {FrameCache::kLargestKept, FrameCache::kLargestKept},
      {FrameCache::kLargestKept + 1, 0},
  };
  EXPECT_EQ(FrameCache::kLargestKept, 2048u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FrameCache cache;
    cache.give(cache.take(c.size), c.size);
    EXPECT_EQ(cache.kept_bytes(), c.kept_bytes);
  }
}

TEST(FrameCache, EachTrimGivesBackHalfOfWhatIsKept) {
  FrameCache cache;
  std::vector<void*> small, large;
  for (int i = 0; i < 8; ++i) small.push_back(cache.take(100));
  for (int i = 0; i < 3; ++i) large.push_back(cache.take(1000));
  for (void* p : small) cache.give(p, 100);
  for (void* p : large) cache.give(p, 1000);
  ASSERT_EQ(cache.kept_bytes(), 8 * 128u + 3 * 1024u);

  // Halves, rounded up in what goes: 8 -> 4 -> 2 -> 1 -> 0, and 3 -> 1 -> 0.
  EXPECT_EQ(cache.trim(), 4 * 128u + 2 * 1024u);
  EXPECT_EQ(cache.kept_bytes(), 4 * 128u + 1 * 1024u);
  // What stays is what was given back last, and is still handed out.
  EXPECT_EQ(cache.take(100), small.back());
  cache.give(small.back(), 100);
  EXPECT_EQ(cache.trim(), 2 * 128u + 1 * 1024u);
  EXPECT_EQ(cache.trim(), 1 * 128u);
  EXPECT_EQ(cache.trim(), 1 * 128u);
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_EQ(cache.trim(), 0u);
  // An emptied cache goes on working.
  void* again = cache.take(100);
  cache.give(again, 100);
  EXPECT_EQ(cache.kept_bytes(), 128u);
}

// Frames go to the frame cache of the loop memory installed on the thread,
// and come from it again.
TEST(FrameCache, FramesGoThroughTheInstalledLoopMemory) {
  LoopMemory memory;
  FrameCache& cache = memory.frames;
  LoopMemory* const saved = std::exchange(LoopMemory::current(), &memory);
  void* p = allocate_frame(200);
  free_frame(p, 200);
  EXPECT_EQ(cache.kept_bytes(), kFramesKept ? 256u : 0u);
  LoopMemory::current() = nullptr;
  void* q = allocate_frame(200);  // from the heap, rounded so a cache may keep it
  LoopMemory::current() = &memory;
  free_frame(q, 200);
  EXPECT_EQ(cache.kept_bytes(), kFramesKept ? 512u : 0u);
  LoopMemory::current() = saved;
}

}  // namespace
}  // namespace base
