// The reading side of a connection: an end of stream that comes with the
// last bytes (which must not be lost), a short read that leaves the socket to
// the next event, reads that keep filling their room and so give the loop
// back, and a failed read that keeps its errno.
#include "net/input.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"

namespace {

using namespace std::chrono_literals;
using net_testing::Loopback;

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

// A peer that resets the connection: the read fails, and says why.
TEST(Input, AFailedReadKeepsItsErrno) {
  net_testing::ConnectedIo io;
  Loopback& pair = io.pair;
  pair.client_resets();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pair.run(io.in.read_more(4096)), net::ReadStatus::kError);
  EXPECT_EQ(io.in.read_errno(), ECONNRESET);
}

}  // namespace
