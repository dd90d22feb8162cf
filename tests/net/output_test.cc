// The output queue over a real TCP pair: what reaches the peer, in which
// order, and when.
#include "net/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "loopback.h"

namespace {

using net_testing::Loopback;
using net_testing::TempFile;

// The tests share one pattern: run() drives an Output call on the loop, then client_reads()
// collects what reached the peer until 100 ms pass without a byte. Each builds a fresh Fixture, so
// no batch or pooled block carries over. Member order matters, because out is built from the
// server socket and pools and must be destroyed before them.
struct Fixture {
  Loopback pair;
  net::BlockPools pools{{net::kFileInWriteMax, 4}, {net::kBatchCapacity, 4}};
  net::Output out{*pair.server, pools};
};

TEST(Output, PipelinedAnswersWaitForTheFlushAndLeaveInOrder) {
  Fixture x;
  x.out.set_pipelined(true);
  EXPECT_TRUE(x.pair.run(x.out.write2("HTTP/1.1 200 OK\r\n", "one")));
  TempFile file("two");
  EXPECT_TRUE(x.pair.run(x.out.write_then_file("|head|", file.fd(), 0, 3)));
  EXPECT_TRUE(x.out.holds_batch());
  // run() has already turned the loop once more after the task ended, so bytes sent early would
  // show up here.
  EXPECT_FALSE(x.pair.client_has_bytes()) << "a batched answer left before the flush";
  EXPECT_TRUE(x.pair.run(x.out.flush()));
  EXPECT_FALSE(x.out.holds_batch());
  EXPECT_EQ(x.pair.client_reads(), "HTTP/1.1 200 OK\r\none|head|two");
}

TEST(Output, AnAnswerThatDoesNotFitTheBatchLeavesBehindIt) {
  Fixture x;
  x.out.set_pipelined(true);
  // With the "!" this answer is kBatchCapacity + 1 bytes, one too many even for an empty batch.
  const std::string big(net::kBatchCapacity, 'b');
  EXPECT_TRUE(x.pair.run(x.out.write2("small", {})));
  EXPECT_TRUE(x.pair.run(x.out.write2(big, "!")));
  // No flush comes before this check: the second write itself must have sent the held "small".
  EXPECT_FALSE(x.out.holds_batch());
  x.out.uncork();
  EXPECT_EQ(x.pair.client_reads(), "small" + big + "!");
}

TEST(Output, FilesLeaveWithTheirHeaderShortOrLong) {
  struct Case {
    const char* name;
    std::size_t file_size, announced;
    bool pipelined;
    bool want_ok;
  };
  // Where announced exceeds file_size the write must report failure, yet the bytes that exist
  // still arrive: with 10 of 100, the client reads the header and those 10.
  const Case cases[] = {
      {"short", 1000, 1000, false, true},
      {"short_pipelined", 1000, 1000, true, true},
      {"at_the_bound", net::kFileInWriteMax, net::kFileInWriteMax, false, true},
      {"long_by_sendfile", 100000, 100000, false, true},
      {"long_pipelined", 100000, 100000, true, true},
      {"short_file_ends_early", 10, 100, false, false},
      {"short_pipelined_file_ends_early", 10, 100, true, false},
      {"long_file_ends_early", 5000, 9000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    std::string content;
    // The repeating alphabet exposes lost or misplaced bytes: offset 27 holds 'b', since 27 % 26
    // is 1.
    for (std::size_t i = 0; i < c.file_size; ++i)
      content.push_back(static_cast<char>('a' + i % 26));
    TempFile file(content);
    x.out.set_pipelined(c.pipelined);
    EXPECT_EQ(x.pair.run(x.out.write_then_file("HEAD\r\n", file.fd(), 0, c.announced)), c.want_ok);
    // The flush must succeed even after a write that returned false, or with nothing held.
    EXPECT_TRUE(x.pair.run(x.out.flush()));
    x.out.uncork();
    // What there is of the file goes out, as sendfile would send it.
    EXPECT_EQ(x.pair.client_reads(), "HEAD\r\n" + content);
  }
}

// A pipelining connection keeps a batch block only while answers are held in
// it, also when a file that should have joined the batch had nothing to give.
TEST(Output, TheBatchBlockIsGivenBackWhenNothingIsHeld) {
  Fixture x;
  x.out.set_pipelined(true);
  TempFile empty("");
  EXPECT_FALSE(x.pair.run(x.out.write_then_file({}, empty.fd(), 0, 100)));
  EXPECT_FALSE(x.out.holds_batch());
  EXPECT_EQ(x.pools.batches.kept(), 1u) << "an empty batch still holds its block";
  EXPECT_TRUE(x.pair.run(x.out.write2("answer", {})));
  // The held answer has taken the pool's one kept block out again.
  EXPECT_EQ(x.pools.batches.kept(), 0u);
  EXPECT_TRUE(x.pair.run(x.out.flush()));
  EXPECT_EQ(x.pools.batches.kept(), 1u);
  EXPECT_EQ(x.pair.client_reads(), "answer");
}

TEST(Output, AFullSocketIsWaitedOnUntilThePeerReads) {
  Fixture x;
  const std::string big(8 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    // The reader alone touches got until join(), so the checks wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the socket fill
    got = x.pair.client_reads(1000);
  });
  EXPECT_TRUE(x.pair.run(x.out.write2(big, "end")));
  reader.join();
  EXPECT_EQ(got.size(), big.size() + 3);
  EXPECT_EQ(got.substr(got.size() - 3), "end");
}

TEST(Output, APeerThatHasGoneFailsTheWrite) {
  Fixture x;
  ::shutdown(x.pair.client, SHUT_RDWR);
  ::close(x.pair.client);
  x.pair.client = ::dup(0);  // closed again by the pair
  const std::string big(1 << 20, 'x');
  bool ok = true;
  // The kernel may accept the first writes before the peer's reset is noticed, so up to 8 MiB is
  // tried, stopping at the first failure.
  for (int i = 0; i < 8 && ok; ++i) ok = x.pair.run(x.out.write2(big, {}));
  EXPECT_FALSE(ok);
}

}  // namespace
