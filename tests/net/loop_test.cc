// The event loop: functions posted from other threads, the time limit of a
// wait for bytes and a wait destroyed before either came, a parked socket
// woken once, a socket gone while its descriptor lives on, the memory a
// quiet loop gives back, and the epoll loop where the kernel refuses a ring.
#include "net/loop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/loop_memory.h"
#include "loopback.h"
#include "net/exchange.h"
#include "support/held_task.h"

namespace {

using namespace std::chrono_literals;
using net_testing::Loopback;

TEST(Loop, RunsWhatAnotherThreadPostsOnItsOwnThread) {
  net::Loop loop;
  std::thread::id ran_on;
  int runs = 0;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 3; ++i)
      loop.post([&] {
        ran_on = std::this_thread::get_id();
        ++runs;
      });
  });
  // A turn that waits without a time limit ends when the first post wakes it.
  while (runs < 3) loop.run_once(-1);
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(runs, 3);
}

TEST(Loop, AWaitForBytesEndsWithItsDeadlineOrWithTheBytes) {
  Loopback pair;
  net::Socket& s = *pair.server;
  const auto wait = [&](std::chrono::milliseconds limit) -> http::Task<bool> {
    s.read_drained();
    const bool readable = co_await pair.loop.readable_until(s, net::Loop::Clock::now() + limit);
    co_return readable;
  };
  const auto before = net::Loop::Clock::now();
  EXPECT_FALSE(pair.run(wait(50ms)));
  EXPECT_GE(net::Loop::Clock::now() - before, 50ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    pair.client_sends("x");
  });
  EXPECT_TRUE(pair.run(wait(5000ms)));
  sender.join();
  // The timer of the wait that ended by bytes is gone: the loop turns without it.
  pair.loop.run_once(0);
}

TEST(Loop, AParkedSocketIsWokenOnceWhenBytesCome) {
  Loopback pair;
  net::Socket& s = *pair.server;
  s.read_drained();
  int wakes = 0;
  s.park([](void* n) { ++*static_cast<int*>(n); }, &wakes);
  pair.loop.run_once(20);
  EXPECT_EQ(wakes, 0);
  pair.client_sends("GET");
  pair.loop.run_once(1000);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(s.may_read());
  pair.client_sends(" /");
  pair.loop.run_once(50);
  EXPECT_EQ(wakes, 1) << "a park is woken once";
}

// A chain destroyed while it waits for bytes with a time limit (a connection
// torn down from outside) takes its wait back: neither the time limit nor
// bytes that come later resume the freed frame (under ASan, either would be a
// use after free).
TEST(Loop, AChainDestroyedWhileItWaitsLeavesNothingToResumeIt) {
  Loopback pair;
  net::Socket& s = *pair.server;
  s.read_drained();
  int resumed = 0;
  const auto wait = [&]() -> http::Task<void> {
    const bool readable = co_await pair.loop.readable_until(s, net::Loop::Clock::now() + 20ms);
    resumed += readable ? 1 : 2;
  };
  support::HeldTask held = support::HeldTask::start(wait());
  ASSERT_FALSE(held.ended());
  held.destroy();
  std::this_thread::sleep_for(40ms);
  pair.loop.run_once(0);  // past the time limit
  pair.client_sends("x");
  pair.loop.run_once(100);
  EXPECT_EQ(resumed, 0);
  // A wait after it, on the same socket and loop, works as any other.
  EXPECT_TRUE(pair.run([&]() -> http::Task<bool> {
    const bool readable = co_await pair.loop.readable_until(s, net::Loop::Clock::now() + 5s);
    co_return readable;
  }()));
}

// A socket's descriptor may be shared with another process (a child forked
// before it execs holds a copy of every descriptor): closing it then leaves
// its open file, and the registration with epoll, alive. A socket that has
// gone must not be reported an event for all the same.
TEST(Loop, ASocketGoneWhileItsDescriptorLivesOnGetsNoEvent) {
  Loopback pair;
  const int copy = ::dup(pair.server->native_handle());
  ASSERT_GE(copy, 0);
  pair.server.reset();
  pair.client_sends("bytes for a socket that is gone");
  pair.loop.run_once(100);  // under ASan, an event for the freed socket is a use after free
  ::close(copy);
}

// What a loop keeps from a busy moment, in its pools and its frame cache, is
// given back while the loop is quiet: a wait without events bounded by the
// trim time halves it, until none is left. Each turn here may wait 5 s, far
// past the trim time, so that a trim that does not come fails the test
// rather than hanging it.
TEST(Loop, AQuietLoopGivesBackTheMemoryItKeeps) {
  net::Loop loop(20ms);
  loop.run_once(0);  // installs the loop's memory on this thread
  ASSERT_EQ(base::LoopMemory::current(), &loop.memory());
  net::BlockList& blocks = loop.memory().part<net::LoopPools>().blocks;
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 16; ++i) held.push_back(blocks.take());
  for (auto& b : held) blocks.give(std::move(b));
  // Pooled blocks alone are reason enough: the turn ends at the trim time,
  // long before its own limit.
  loop.run_once(5000);
  EXPECT_EQ(blocks.kept(), 8u);

  base::FrameCache& frames = loop.memory().frames;
  std::vector<void*> taken;
  for (int i = 0; i < 16; ++i) taken.push_back(frames.take(200));
  for (void* f : taken) frames.give(f, 200);
  const std::size_t peak = frames.kept_bytes();
  ASSERT_GT(peak, 0u);
  loop.run_once(5000);
  EXPECT_EQ(frames.kept_bytes(), peak / 2);
  EXPECT_EQ(blocks.kept(), 4u);
  for (int i = 0; i < 8 && loop.memory().keeps_unused(); ++i) loop.run_once(5000);
  EXPECT_EQ(loop.memory().kept_bytes(), 0u);
}

// Makes io_uring_setup fail with EPERM on the calling thread (a filter binds
// the thread that installs it and those it starts), as a container's seccomp
// policy refuses it.
bool refuse_io_uring_setup() {
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, __NR_io_uring_setup},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EPERM},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Loop, WaitsWithEpollWhereTheKernelRefusesARing) {
  std::thread refused([] {
    ASSERT_TRUE(refuse_io_uring_setup());
    EXPECT_EQ(net::choose_backend(), net::Backend::kEpoll);
    // A loop asked for a ring all the same waits with epoll, and serves.
    net::Loop loop(net::Loop::kQuietTrim, net::Backend::kRing);
    EXPECT_EQ(loop.backend(), net::Backend::kEpoll);
    int client = -1;
    std::unique_ptr<net::Socket> server = net_testing::connect_pair(loop, client);
    server->read_drained();
    ASSERT_EQ(::write(client, "ping", 4), 4);
    for (int turn = 0; turn < 50 && !server->may_read(); ++turn) loop.run_once(100);
    char got[8] = {};
    EXPECT_EQ(server->read_some(got, sizeof got), 4);
    EXPECT_STREQ(got, "ping");
    server.reset();
    ::close(client);
  });
  refused.join();
}

}  // namespace
