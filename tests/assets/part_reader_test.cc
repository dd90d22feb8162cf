// The small parts of a multipart answer, read a window at a time: each part
// must come out as the file's own bytes, whatever order and spacing the
// client asked for, and a file that ends early must show as a short part.
#include "assets/part_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/task.h"
#include "support/page_cache.h"
#include "support/server_process.h"

namespace {

using assets::ByteRange;
using assets::PartReader;

// 300 KiB in which every byte differs from its neighbours, so a wrong offset shows.
std::string file_bytes() {
  std::string s(300 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

bool append(PartReader& reader, std::size_t i, std::string& out) {
  return http::run_to_completion(reader.append(i, out));
}

class PartReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("f", content_);
    fd_ = ::open((dir_.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // The small parts of `ranges` as the reader gives them, one after another.
  std::string read_all(const std::vector<ByteRange>& ranges, std::string_view kept = {}) {
    PartReader reader(kept.empty() ? fd_ : -1, ranges, kept);
    std::string out;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (ranges[i].length > PartReader::kMaxPart) continue;
      EXPECT_TRUE(append(reader, i, out)) << "part " << i;
    }
    return out;
  }
  std::string want(const std::vector<ByteRange>& ranges) const {
    std::string out;
    for (const auto r : ranges) {
      if (r.length > PartReader::kMaxPart) continue;
      out += content_.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
    }
    return out;
  }

  const std::string content_ = file_bytes();
  testing_support::TempDir dir_;
  int fd_ = -1;
};

std::vector<ByteRange> every(std::int64_t from, std::int64_t step, int count, std::int64_t length) {
  std::vector<ByteRange> v;
  for (int i = 0; i < count; ++i) v.push_back({from + i * step, length});
  return v;
}

TEST_F(PartReaderTest, PartsComeOutAsTheFileHoldsThem) {
  const std::int64_t size = 300 * 1024;
  auto descending = every(0, 7, 20000, 1);
  std::reverse(descending.begin(), descending.end());
  std::vector<ByteRange> zigzag;
  for (int i = 0; i < 2000; ++i) zigzag.push_back({i % 2 ? 65000 - i : i, 3});
  std::vector<ByteRange> scattered;
  for (int i = 0; i < 2000; ++i) scattered.push_back({(i * 104729) % (size - 100), 1 + i % 90});
  std::vector<ByteRange> with_long = every(0, 100, 50, 10);
  with_long.insert(with_long.begin() + 20, {1000, 100000});  // left to sendfile, skipped
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"ascending_single_bytes", every(0, 7, 40000, 1)},
      {"descending_single_bytes", descending},
      {"same_byte_again", every(500, 0, 1000, 1)},
      {"overlapping", every(0, 50, 3000, 200)},
      {"zigzag_within_a_window", zigzag},
      {"scattered", scattered},
      {"largest_small_parts", every(0, PartReader::kMaxPart, 18, PartReader::kMaxPart)},
      {"to_the_last_byte", {{size - 1, 1}, {size - 3, 3}, {0, 1}, {size - 2, 2}}},
      {"long_part_between", with_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.ranges), want(c.ranges));
  }
}

// Parts of a file whose pages have left memory are read off the loop, and
// parts of a file kept in memory come from there: the same bytes either way.
TEST_F(PartReaderTest, PartsOfAFileOutOfMemoryOrKept) {
  std::vector<ByteRange> ranges = every(100, 1000, 200, 50);
  for (int i = 0; i < 200; ++i) ranges.push_back({(i * 104729) % (300 * 1024 - 100), 1 + i % 90});
  testing_support::evict_from_memory(dir_.path() + "/f");
  EXPECT_EQ(read_all(ranges), want(ranges));
  EXPECT_EQ(read_all(ranges, content_), want(ranges));
}

TEST_F(PartReaderTest, FileEndingEarlyGivesAShortPart) {
  const std::int64_t size = 300 * 1024;
  ASSERT_EQ(::truncate((dir_.path() + "/f").c_str(), size - 10), 0);
  const std::vector<ByteRange> ranges = {{size - 30, 10}, {size - 15, 15}, {size - 5, 5}};
  PartReader reader(fd_, ranges);
  std::string out;
  EXPECT_TRUE(append(reader, 0, out));
  EXPECT_FALSE(append(reader, 1, out));
  EXPECT_EQ(out, content_.substr(static_cast<std::size_t>(size - 30), 10) +
                     content_.substr(static_cast<std::size_t>(size - 15), 5));
  EXPECT_FALSE(append(reader, 2, out));
}

}  // namespace
