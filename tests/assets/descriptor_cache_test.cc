// The descriptor cache on its own: an entry serves only the identity it was
// kept with, the least recently used goes first, unused entries are swept
// after two ticks, the caches of all threads together keep no more than their
// shared budget, and every entry let go closes its descriptor unless a
// request still holds it; a loop's cache goes with the loop.
#include "assets/descriptor_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/loop_memory.h"

namespace {

using assets::DescriptorBudget;
using assets::DescriptorCache;
using assets::UniqueFd;
using Handle = DescriptorCache::Handle;

// A budget that no test here reaches but the one about budgets.
constexpr std::size_t kPlenty = 10 * DescriptorCache::kMaxEntries;

base::FileIdentity identity(std::uint64_t inode) {
  base::FileIdentity id;
  id.inode = inode;
  id.size = 10;
  id.mode = 0100644;
  return id;
}

// A descriptor of /dev/null and its number, to tell whether it is still open.
struct Opened {
  UniqueFd fd;
  int number;
};

Opened open_null() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int number = fd.get();
  return {std::move(fd), number};
}

// What insert hands back: the request's hold, and the descriptor's number.
struct Kept {
  Handle fd;
  int number;
};

Kept keep(DescriptorCache& cache, std::string_view path, const base::FileIdentity& id) {
  Opened o = open_null();
  return {cache.insert(path, std::move(o.fd), id), o.number};
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorCache, ServesOnlyTheIdentityItWasKeptWith) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget);
  Kept a = keep(cache, "static/a", identity(1));
  EXPECT_EQ(cache.find("static/a", identity(1)).get(), a.number);
  EXPECT_FALSE(cache.find("static/b", identity(1)));

  base::FileIdentity touched = identity(1);
  touched.ctime_ns += 1;  // a chmod, a write, a rename: the inode changed
  a.fd.reset();
  EXPECT_FALSE(cache.find("static/a", touched));
  EXPECT_FALSE(is_open(a.number)) << "a stale entry keeps its descriptor";
  EXPECT_FALSE(cache.find("static/a", identity(1))) << "the stale entry was not dropped";
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DescriptorCache, HoldsABoundedNumberLeastRecentlyUsedOut) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget);
  std::vector<int> numbers;
  for (std::size_t i = 0; i < DescriptorCache::kMaxEntries; ++i) {
    numbers.push_back(keep(cache, "f" + std::to_string(i), identity(i)).number);
  }
  ASSERT_TRUE(cache.find("f0", identity(0)));  // f0 used again: f1 is now the oldest
  Kept extra = keep(cache, "extra", identity(999));
  EXPECT_EQ(cache.size(), DescriptorCache::kMaxEntries);
  EXPECT_FALSE(is_open(numbers[1]));
  EXPECT_FALSE(cache.find("f1", identity(1)));
  EXPECT_TRUE(cache.find("f0", identity(0)));
  cache.clear();
  for (const int n : numbers) EXPECT_FALSE(is_open(n)) << n;
  EXPECT_TRUE(is_open(extra.number)) << "closed while a request still held it";
}

// Two caches (two loops) sharing a budget of four keep four descriptors in
// all. A cache that finds the budget spent makes room from its own entries,
// oldest first; one that has none serves the descriptor once and closes it.
TEST(DescriptorCache, AllCachesTogetherKeepNoMoreThanTheirBudget) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(4);
  DescriptorCache first(ticks, budget);
  DescriptorCache second(ticks, budget);
  for (std::uint64_t i = 0; i < 6; ++i) keep(first, "f" + std::to_string(i), identity(i));
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(budget.held(), 4u);
  EXPECT_FALSE(first.find("f0", identity(0)));
  EXPECT_FALSE(first.find("f1", identity(1)));
  EXPECT_TRUE(first.find("f2", identity(2)));

  Kept alone = keep(second, "s", identity(100));
  EXPECT_EQ(second.size(), 0u) << "kept beyond the budget";
  EXPECT_TRUE(is_open(alone.number)) << "closed while its request holds it";
  EXPECT_FALSE(second.find("s", identity(100)));
  alone.fd.reset();
  EXPECT_FALSE(is_open(alone.number)) << "a descriptor nobody keeps stays open";

  first.clear();
  EXPECT_EQ(budget.held(), 0u);
  Kept kept = keep(second, "s", identity(100));
  kept.fd.reset();
  EXPECT_TRUE(second.find("s", identity(100))) << "the budget given back is not taken again";
  EXPECT_EQ(budget.held(), 1u);
}

// A loop's cache is part of the loop's memory: another loop on the same
// thread has its own, and what a cache keeps is closed when its loop goes,
// though the thread lives on.
TEST(DescriptorCache, ALoopsCacheGoesWithTheLoop) {
  base::LoopMemory* const saved = base::LoopMemory::current();
  int number = -1;
  {
    base::LoopMemory loop;
    base::LoopMemory::current() = &loop;
    number = keep(DescriptorCache::for_this_loop(), "a.css", identity(1)).number;
    ASSERT_EQ(DescriptorCache::for_this_loop().size(), 1u);
    {
      base::LoopMemory other;
      base::LoopMemory::current() = &other;
      EXPECT_EQ(DescriptorCache::for_this_loop().size(), 0u);
    }
    base::LoopMemory::current() = saved;
    ASSERT_TRUE(is_open(number));
  }
  EXPECT_FALSE(is_open(number)) << "a loop that went left its descriptor open";
}

TEST(DescriptorCache, SweepClosesWhatWentUnusedForTwoTicks) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget);
  Kept old = keep(cache, "old", identity(1));
  Kept recent = keep(cache, "recent", identity(2));
  old.fd.reset();
  recent.fd.reset();
  ticks = 1;
  cache.sweep(1);
  EXPECT_EQ(cache.size(), 2u) << "swept after one tick";
  ASSERT_TRUE(cache.find("recent", identity(2)));  // used during tick 1
  ticks = 2;
  cache.sweep(2);
  EXPECT_FALSE(is_open(old.number));
  EXPECT_TRUE(is_open(recent.number));
  ticks = 3;
  cache.sweep(3);
  EXPECT_FALSE(is_open(recent.number));
  EXPECT_EQ(cache.size(), 0u);
}

// The sweeper drops entries from its own thread while the owner finds,
// inserts and holds them: a descriptor a request holds stays open until it
// lets go, whatever the sweeper did meanwhile.
TEST(DescriptorCache, SweeperNeverClosesWhatARequestHolds) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) {
      const std::uint32_t now = ticks.fetch_add(2) + 2;  // every entry is stale at once
      cache.sweep(now);
      if (now % 64 == 0) cache.clear();
    }
  });
  int closed_while_held = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string path = "f" + std::to_string(i % 8);
    const base::FileIdentity id = identity(static_cast<std::uint64_t>(i % 8));
    Handle held = cache.find(path, id);
    if (!held) held = keep(cache, path, id).fd;
    std::this_thread::yield();
    if (!is_open(held.get())) ++closed_while_held;
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(closed_while_held, 0);
}

}  // namespace

namespace {

// The wall clock the caches below read, set by each test.
std::int64_t fake_now_ns = 0;
std::int64_t fake_clock() {
  return fake_now_ns;
}
constexpr std::int64_t kSecond = 1'000'000'000;

// A small file last changed (content at `mtime`, inode at `ctime`, in seconds).
base::FileIdentity changed_at(std::uint64_t inode, std::int64_t mtime, std::int64_t ctime,
                              std::uint64_t size = 100) {
  base::FileIdentity id = identity(inode);
  id.size = size;
  id.mtime_ns = mtime * kSecond;
  id.ctime_ns = ctime * kSecond;
  return id;
}

std::unique_ptr<char[]> bytes_of(std::size_t size, char c) {
  auto b = std::make_unique<char[]>(size);
  std::memset(b.get(), c, size);
  return b;
}

// A file's bytes are kept only when a look-up found it at least two seconds
// past its last change of content or inode; the look-ups before that only
// note the time, and the wall clock is read no more than that needs.
TEST(DescriptorCacheKept, OnlyOnceALookUpFoundTheFileSettled) {
  struct Case {
    const char* name;
    base::FileIdentity id;
    bool settles;  // by a look-up at 1000 s, after one at 999.9 s
  };
  const Case cases[] = {
      {"left_alone", changed_at(1, 990, 990), true},
      {"exactly_two_seconds", changed_at(2, 997, 997, 4096), true},
      {"content_changed_lately", changed_at(3, 998, 990), false},
      {"inode_changed_lately", changed_at(4, 990, 998), false},  // an mtime set back
      {"stamped_in_the_future", changed_at(5, 2000, 2000), false},
      {"too_large_to_keep", changed_at(6, 990, 990, DescriptorCache::kMaxKeptFile + 1), false},
      {"empty", changed_at(7, 990, 990, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint32_t> ticks{0};
    DescriptorBudget budget(kPlenty);
    DescriptorCache cache(ticks, budget, &fake_clock);
    fake_now_ns = 999 * kSecond + kSecond / 10;
    Kept k = keep(cache, "f", c.id);
    EXPECT_FALSE(k.fd.may_keep()) << "the look-up that opened it came before the clock was read";
    k.fd.reset();
    fake_now_ns = 1000 * kSecond;
    Handle h = cache.find("f", c.id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h.may_keep(), c.settles);
    auto bytes = bytes_of(static_cast<std::size_t>(c.id.size), 'x');
    const std::string_view kept = h.keep(bytes);
    EXPECT_EQ(kept.data() != nullptr, c.settles);
    EXPECT_EQ(bytes == nullptr, c.settles) << "bytes not kept were taken";
    h.reset();
    Handle again = cache.find("f", c.id);
    EXPECT_EQ(again.kept().size(), c.settles ? c.id.size : 0u);
    if (c.settles) {
      EXPECT_FALSE(again.may_keep()) << "kept twice";
    }
    EXPECT_EQ(cache.kept_bytes(), c.settles ? c.id.size : 0u);
  }
}

// An entry not settled at one look-up may be at the next, two seconds after
// the file's change, judged by the clock read at the one before.
TEST(DescriptorCacheKept, SettlesByTheLookUpAfterTheClockSaysSo) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget, &fake_clock);
  const base::FileIdentity id = changed_at(1, 100, 100);
  fake_now_ns = 100 * kSecond;
  keep(cache, "f", id);
  fake_now_ns = 101 * kSecond;
  EXPECT_FALSE(cache.find("f", id).may_keep());  // the clock now reads 101 s
  fake_now_ns = 102 * kSecond + 1;
  EXPECT_FALSE(cache.find("f", id).may_keep()) << "settled by a reading from before 102 s";
  EXPECT_TRUE(cache.find("f", id).may_keep());

  // Kept bytes go with the identity they were kept for.
  Handle h = cache.find("f", id);
  auto bytes = bytes_of(100, 'a');
  ASSERT_NE(h.keep(bytes).data(), nullptr);
  h.reset();
  base::FileIdentity rewritten = id;
  rewritten.ctime_ns += 1;
  EXPECT_FALSE(cache.find("f", rewritten));
  EXPECT_EQ(cache.kept_bytes(), 0u);
  EXPECT_EQ(keep(cache, "f", rewritten).fd.kept().data(), nullptr);
}

// The bytes a cache keeps stay within their bound: keeping more lets go of
// the least recently used entries, descriptors and bytes together.
TEST(DescriptorCacheKept, KeptBytesStayWithinTheirBound) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorBudget budget(kPlenty);
  DescriptorCache cache(ticks, budget, &fake_clock);
  constexpr std::size_t kSize = DescriptorCache::kMaxKeptFile;
  constexpr std::size_t kFit = DescriptorCache::kMaxKeptBytes / kSize;
  fake_now_ns = 1000 * kSecond;
  for (std::size_t i = 0; i < kFit + 3; ++i) {
    const base::FileIdentity id = changed_at(i, 10, 10, kSize);
    keep(cache, "f" + std::to_string(i), id);
    Handle h = cache.find("f" + std::to_string(i), id);
    auto bytes = bytes_of(kSize, static_cast<char>('a' + i % 26));
    const std::string_view kept = h.keep(bytes);
    ASSERT_EQ(kept.size(), kSize) << i;
    EXPECT_EQ(kept[0], static_cast<char>('a' + i % 26));
    EXPECT_LE(cache.kept_bytes(), DescriptorCache::kMaxKeptBytes);
  }
  EXPECT_EQ(cache.kept_bytes(), kFit * kSize);
  EXPECT_EQ(cache.size(), kFit);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(cache.find("f" + std::to_string(i), changed_at(i, 10, 10, kSize))) << i;
  }
  EXPECT_TRUE(cache.find("f3", changed_at(3, 10, 10, kSize)).kept().data() != nullptr);
  cache.clear();
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

}  // namespace
