// The event loop: functions posted from other threads, the time limit of a
// wait for bytes and a wait destroyed before either came, a parked socket
// woken once, and an end of stream that comes with the last bytes, which
// must not be lost.
#include "net/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"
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

// Reads as a connection does: until nothing is buffered and nothing is to be
// read (idle), then waits for the socket as a parked connection does, and
// reads again.
http::Task<std::string> read_until_end(net::Input& in, net::Socket& s) {
  std::string got;
  for (int round = 0; round < 10; ++round) {
    const auto st = co_await in.read_more(4096, true);
    if (st == net::ReadStatus::kEof) co_return got + "<eof>";
    if (st == net::ReadStatus::kIdle) {
      co_await s.readable();
      continue;
    }
    got.append(in.buffer().view());
    in.buffer().clear();
  }
  co_return got + "<no end>";
}

TEST(Input, AnEndOfStreamThatCameWithTheLastBytesIsSeen) {
  struct Case {
    const char* name;
    bool wait_first;  // the bytes and the end of stream arrive while the loop waits
  };
  for (const Case c : {Case{"queued before the first read", false}, Case{"arriving later", true}}) {
    SCOPED_TRACE(c.name);
    net_testing::ConnectedIo io;
    Loopback& pair = io.pair;
    std::thread sender;
    const auto send_with_fin = [&pair] {
      pair.client_sends("GET / HTTP/1.1\r\n\r\n");
      ::shutdown(pair.client, SHUT_WR);
    };
    if (c.wait_first) {
      sender = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        send_with_fin();
      });
    } else {
      send_with_fin();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pair.run(read_until_end(io.in, *pair.server), 3), "GET / HTTP/1.1\r\n\r\n<eof>");
    if (sender.joinable()) sender.join();
  }
}

TEST(Input, AShortReadLeavesTheSocketToTheNextEvent) {
  net_testing::ConnectedIo io;
  Loopback& pair = io.pair;
  net::Input& in = io.in;
  pair.client_sends("GET / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pair.run(in.read_more(4096, true)), net::ReadStatus::kOk);
  // The read did not fill its room: the socket is known empty, and the next
  // read for a connection that may park parks at once.
  EXPECT_FALSE(pair.server->may_read());
  in.buffer().clear();
  EXPECT_EQ(pair.run(in.read_more(4096, true)), net::ReadStatus::kIdle);
}

// A reader that always finds bytes: every read fills its room, and without a
// budget the connection would never let its loop turn.
TEST(Input, ReadsThatKeepFillingTheirRoomGiveTheLoopBack) {
  net_testing::ConnectedIo io(8 << 20);
  Loopback& pair = io.pair;
  const std::size_t queued = net_testing::send_repeated(pair.client, "x", 2u << 20);
  ::shutdown(pair.client, SHUT_WR);
  // All of it waits at the server's end: no read comes up short.
  ASSERT_TRUE(net_testing::wait_unread(pair.server->native_handle(), queued));
  ASSERT_GE(queued, std::size_t{1} << 20);
  const auto read_all = [&]() -> http::Task<std::size_t> {
    std::size_t got = 0;
    while (true) {
      const auto st = co_await io.in.read_more(4096);
      if (st != net::ReadStatus::kOk) co_return got;
      got += io.in.buffer().size();
      io.in.buffer().clear();
    }
  };
  const std::uint64_t turn = pair.loop.turn();
  EXPECT_EQ(pair.run(read_all(), 1 << 20), queued);
  EXPECT_GE(pair.loop.turn() - turn, queued / net::Socket::kTurnBytes - 1) << queued;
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

}  // namespace
