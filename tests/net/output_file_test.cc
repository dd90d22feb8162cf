// A short file whose bytes have left memory: the output queue has them read
// off the loop (the task waits instead of the loop's thread) and sends what
// it held first, so the answers still leave whole and in order.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "loopback.h"
#include "net/output.h"
#include "support/page_cache.h"

namespace {

using net_testing::Loopback;

TEST(OutputFile, ShortFileOutOfMemoryIsReadOffTheLoop) {
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "alone");
    std::string name = testing_support::disk_scratch_dir() + "/output_file_XXXXXX";
    const int made = ::mkstemp(name.data());
    ASSERT_GE(made, 0);
    ::unlink(name.c_str());  // gone with its last descriptor
    FILE* f = ::fdopen(made, "w+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ::fflush(f);
    const int fd = ::fileno(f);
    if (!testing_support::evict_from_memory(fd)) {
      ::fclose(f);
      GTEST_SKIP() << "this file system keeps files in memory";
    }
    Loopback pair;
    pair.loop.run_once(0);  // the loop's thread is this one, as when it serves
    net::BlockPools pools{{net::kFileInWriteMax, 4}, {net::kBatchCapacity, 4}};
    net::Output out{*pair.server, pools};
    out.set_pipelined(pipelined);
    EXPECT_TRUE(pair.run(out.write2("first|", {})));
    http::Task<bool> write = out.write_then_file("head|", fd, 0, bytes.size());
    EXPECT_FALSE(write.await_ready()) << "the disk read ran on the loop's thread";
    EXPECT_TRUE(pair.run(std::move(write)));
    EXPECT_TRUE(pair.run(out.flush()));
    out.uncork();
    EXPECT_EQ(pair.client_reads(), "first|head|" + bytes);
    ::fclose(f);
  }
}

}  // namespace
