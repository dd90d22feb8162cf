// The descriptor cache on its own: an entry serves only the identity it was
// kept with, the least recently used goes first, unused entries are swept
// after two ticks, and every entry let go closes its descriptor unless a
// request still holds it.
#include "assets/descriptor_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using assets::DescriptorCache;
using assets::SharedFd;
using assets::UniqueFd;

base::FileIdentity identity(std::uint64_t inode) {
  base::FileIdentity id;
  id.inode = inode;
  id.size = 10;
  id.mode = 0100644;
  return id;
}

struct Kept {
  SharedFd fd;
  int number;
};

Kept open_null() {
  auto fd = std::make_shared<const UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int number = fd->get();
  return {std::move(fd), number};
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorCache, ServesOnlyTheIdentityItWasKeptWith) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorCache cache(ticks);
  Kept a = open_null();
  cache.insert("static/a", a.fd, identity(1));
  EXPECT_EQ(cache.find("static/a", identity(1)), a.fd);
  EXPECT_EQ(cache.find("static/b", identity(1)), nullptr);

  base::FileIdentity touched = identity(1);
  touched.ctime_ns += 1;  // a chmod, a write, a rename: the inode changed
  a.fd.reset();
  EXPECT_EQ(cache.find("static/a", touched), nullptr);
  EXPECT_FALSE(is_open(a.number)) << "a stale entry keeps its descriptor";
  EXPECT_EQ(cache.find("static/a", identity(1)), nullptr) << "the stale entry was not dropped";
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DescriptorCache, HoldsABoundedNumberLeastRecentlyUsedOut) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorCache cache(ticks);
  std::vector<int> numbers;
  for (std::size_t i = 0; i < DescriptorCache::kMaxEntries; ++i) {
    Kept k = open_null();
    numbers.push_back(k.number);
    cache.insert("f" + std::to_string(i), k.fd, identity(i));
  }
  ASSERT_NE(cache.find("f0", identity(0)), nullptr);  // f0 used again: f1 is now the oldest
  Kept extra = open_null();
  cache.insert("extra", extra.fd, identity(999));
  EXPECT_EQ(cache.size(), DescriptorCache::kMaxEntries);
  EXPECT_FALSE(is_open(numbers[1]));
  EXPECT_EQ(cache.find("f1", identity(1)), nullptr);
  EXPECT_NE(cache.find("f0", identity(0)), nullptr);
  cache.clear();
  for (const int n : numbers) EXPECT_FALSE(is_open(n)) << n;
  EXPECT_TRUE(is_open(extra.number)) << "closed while a request still held it";
}

TEST(DescriptorCache, SweepClosesWhatWentUnusedForTwoTicks) {
  std::atomic<std::uint32_t> ticks{0};
  DescriptorCache cache(ticks);
  Kept old = open_null();
  Kept recent = open_null();
  cache.insert("old", old.fd, identity(1));
  cache.insert("recent", recent.fd, identity(2));
  old.fd.reset();
  recent.fd.reset();
  ticks = 1;
  cache.sweep(1);
  EXPECT_EQ(cache.size(), 2u) << "swept after one tick";
  ASSERT_NE(cache.find("recent", identity(2)), nullptr);  // used during tick 1
  ticks = 2;
  cache.sweep(2);
  EXPECT_FALSE(is_open(old.number));
  EXPECT_TRUE(is_open(recent.number));
  ticks = 3;
  cache.sweep(3);
  EXPECT_FALSE(is_open(recent.number));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
