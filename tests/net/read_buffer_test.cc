#include "net/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void fill(net::ReadBuffer& b, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ASSERT_TRUE(b.make_room(1 << 20));
    const std::size_t n = std::min(b.room(), bytes.size() - done);
    std::memcpy(b.write_ptr(), bytes.data() + done, n);
    b.commit(n);
    done += n;
  }
}

TEST(ReadBuffer, SplitHeadKeepsTheHeadInPlaceAndTheRestBuffered) {
  struct Case {
    const char* name;
    std::size_t head, rest;
    bool head_moves;  // the smaller part is copied: the head when the rest is longer
  };
  const Case cases[] = {
      {"head_only", 100, 0, false},
      {"short_rest", 100, 30, false},
      {"equal", 64, 64, false},
      {"long_rest", 10, 3000, true},
      {"head_past_a_block", 5000, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::BlockList blocks(4096, 8);
    net::ReadBuffer in(blocks), keep(blocks);
    const std::string head(c.head, 'h'), rest(c.rest, 'r');
    fill(in, head + rest);
    const char* before = in.view().data();
    EXPECT_EQ(in.split_head(c.head, keep), c.head_moves);
    EXPECT_EQ(keep.view(), head);
    EXPECT_EQ(in.view(), rest);
    if (!c.head_moves) {
      EXPECT_EQ(keep.view().data(), before);  // views into it stay valid
    }
  }
}

TEST(ReadBuffer, GrowsToItsLimitAndGivesOnlyUsualBlocksBack) {
  net::BlockList blocks(4096, 8);
  {
    net::ReadBuffer b(blocks);
    ASSERT_TRUE(b.make_room(10000));
    EXPECT_EQ(b.capacity(), 4096u);
    b.commit(b.room());
    b.trim();  // holds bytes: keeps its memory
    EXPECT_EQ(b.capacity(), 4096u);
    b.clear();
    b.trim();
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(blocks.kept(), 1u);

    ASSERT_TRUE(b.make_room(10000));  // the kept block again
    EXPECT_EQ(blocks.kept(), 0u);
    b.commit(b.room());
    ASSERT_TRUE(b.make_room(10000));
    EXPECT_EQ(b.capacity(), 8192u);
    EXPECT_EQ(blocks.kept(), 1u);  // the outgrown block went back
    b.commit(b.room());
    ASSERT_TRUE(b.make_room(10000));
    EXPECT_EQ(b.capacity(), 10000u);
    b.commit(b.room());
    EXPECT_FALSE(b.make_room(10000));
    b.consume(10);  // room at the front is reused before growing
    EXPECT_TRUE(b.make_room(10000));
    EXPECT_EQ(b.size(), 9990u);
    b.clear();
    b.trim();
  }
  EXPECT_EQ(blocks.kept(), 1u);  // a grown buffer is freed, not kept
}

TEST(FreeList, HandsBackWhatItKeptUpToItsLimit) {
  net::BlockList blocks(16, 2);
  auto a = blocks.take(), b = blocks.take(), c = blocks.take();
  char* kept = b.get();
  blocks.give(std::move(a));
  blocks.give(std::move(b));
  blocks.give(std::move(c));  // over the limit: freed
  EXPECT_EQ(blocks.kept(), 2u);
  EXPECT_EQ(blocks.take().get(), kept);
}

}  // namespace
