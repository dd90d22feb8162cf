// Reads that never wait for a disk on the calling thread: bytes in memory
// come at once, bytes that are not are read by a worker while the caller's
// task waits, and the residency check tells the two apart.
#include "http/file_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/page_cache.h"

namespace {

// A scratch file of `size` bytes that differ from their neighbours, removed
// with the fixture.
class FileReads : public ::testing::Test {
 protected:
  void make(std::size_t size) {
    path_ = testing_support::disk_scratch_dir() + "/file_reads_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    bytes_.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    ASSERT_EQ(::write(fd, bytes_.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Drops the file from memory; false where the file system keeps it there.
  bool evict() { return testing_support::evict_from_memory(path_); }

  std::string path_;
  std::string bytes_;
  int fd_ = -1;
};

TEST_F(FileReads, BytesInMemoryComeAtOnce) {
  make(10000);
  std::string out(4000, '\0');
  const http::NowRead now = http::read_now(fd_, 3000, out.size(), out.data());
  EXPECT_TRUE(now.done);
  ASSERT_EQ(now.got, out.size());
  EXPECT_EQ(out, bytes_.substr(3000, 4000));
  // Past the end: what there is, and done.
  const http::NowRead tail = http::read_now(fd_, 9000, out.size(), out.data());
  EXPECT_TRUE(tail.done);
  EXPECT_EQ(tail.got, 1000u);
  EXPECT_TRUE(http::in_memory(fd_, 0, bytes_.size()));
  EXPECT_TRUE(http::detail::in_memory_by_probe(fd_, 0, bytes_.size()));
  // read_file finishes without a wait: no coroutine is made.
  http::Task<std::size_t> task = http::read_file(fd_, 0, out.size(), out.data());
  EXPECT_TRUE(task.await_ready());
}

// A file that has left memory is read by a worker: the task waits (the
// calling thread is free for other work) and then gives the file's bytes.
TEST_F(FileReads, BytesNotInMemoryAreReadElsewhere) {
  make(3 * 1024 * 1024);
  if (!evict()) GTEST_SKIP() << "this file system keeps files in memory";
  EXPECT_FALSE(http::in_memory(fd_, 0, bytes_.size()));
  EXPECT_FALSE(http::detail::in_memory_by_probe(fd_, 1024 * 1024, 4096));
  std::string out(bytes_.size(), '\0');
  http::Task<std::size_t> task = http::read_file(fd_, 0, out.size(), out.data());
  EXPECT_FALSE(task.await_ready()) << "a read that must wait for the disk ran here";
  EXPECT_EQ(http::run_to_completion(std::move(task)), out.size());
  EXPECT_EQ(out, bytes_);
}

TEST_F(FileReads, BringingIntoMemory) {
  make(3 * 1024 * 1024);
  if (!evict()) GTEST_SKIP() << "this file system keeps files in memory";
  const std::uint64_t from = 512 * 1024;
  const std::uint64_t length = 2 * 1024 * 1024;
  ASSERT_FALSE(http::in_memory(fd_, from, length));
  http::run_to_completion(http::bring_into_memory(fd_, from, length));
  EXPECT_TRUE(http::in_memory(fd_, from, length));
  EXPECT_TRUE(http::detail::in_memory_by_probe(fd_, from, length));
}

}  // namespace
