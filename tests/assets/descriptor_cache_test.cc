// The descriptor cache on its own: an entry serves only the identity it was
// kept with, the least recently used goes first, unused entries are swept
// after two ticks, the caches of all threads together keep no more than their
// shared budget, and every entry let go closes its descriptor unless a
// request still holds it.
#include "assets/descriptor_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
