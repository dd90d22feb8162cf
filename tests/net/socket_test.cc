// A socket's reads and writes as the peer sees them, the same on both loops
// (these tests run on each): the order of bytes whichever way they leave,
// what a close sends and when it resets, bytes that wait unread, and more
// sockets ready at once than the io_uring loop has receive buffers.
#include "net/socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using namespace std::chrono_literals;
using net_testing::Loopback;

// Writes `text` as a connection's output does (one sendmsg, or its queue).
ssize_t send_text(net::Socket& s, std::string_view text) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return s.send_some(msg, 0);
}

// Appends what `s` holds now to `got`, reading as a connection's input does;
// false once the peer has closed.
bool read_available(net::Socket& s, std::string& got) {
  char buf[4096];
  while (s.may_read()) {
    const ssize_t n = s.read_some(buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) s.read_short();
      continue;
    }
    if (n == 0) return false;
    if (errno == EAGAIN) s.read_drained();
  }
  return true;
}

// What the client reads until the server's end of stream (true) or a reset.
bool client_reads_to_end(int client, std::string& got) {
  char buf[65536];
  pollfd p{client, POLLIN, 0};
  while (::poll(&p, 1, 2000) == 1) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "neither an end of stream nor a reset";
  return false;
}

TEST(Socket, WritesLeaveInTheOrderTheyWereMadeWhicheverWayTheyGo) {
  net_testing::ConnectedIo io;
  const std::string big(8 << 20, 'b');  // more than the socket takes at once
  std::string content;
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  net_testing::TempFile file(content);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // let the socket fill
    got = io.pair.client_reads(1000);
  });
  // A write that waits for room, a short one, a header held for the file
  // behind it (MSG_MORE, then sendfile), and a short one again.
  const auto writes = [&]() -> http::Task<bool> {
    const bool first = co_await io.out.write2(big, "|1|");
    const bool second = co_await io.out.write2("|2|", {});
    const bool file_sent = co_await io.out.write_then_file("|head|", file.fd(), 0, content.size());
    const bool last = co_await io.out.write2("|3|", {});
    co_return first&& second&& file_sent&& last;
  };
  EXPECT_TRUE(io.pair.run(writes()));
  io.out.uncork();
  reader.join();
  ASSERT_EQ(got.size(), big.size() + 15 + content.size());
  EXPECT_EQ(got.substr(big.size() - 3), "bbb|1||2||head|" + content + "|3|");
}

TEST(Socket, ShortWritesBehindAFullSocketLeaveWholeOnceThePeerReads) {
  net_testing::ConnectedIo io;
  // Small socket buffers, so that the socket stays full until the peer reads.
  const int small = 4096;
  ::setsockopt(io.pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(io.pair.server->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string block(65536, 'f');
  std::size_t filled = 0;  // until the socket takes no more
  for (ssize_t n; (n = send_text(*io.pair.server, block)) > 0;)
    filled += static_cast<std::size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  std::string pieces;
  for (int i = 0; i < 4000; ++i) pieces += "piece " + std::to_string(i) + "|";
  std::string got;
  std::atomic<bool> read_all{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    got = io.pair.client_reads(1000);
    read_all = true;
  });
  const auto writes = [&]() -> http::Task<bool> {
    for (int i = 0; i < 4000; ++i) {
      const bool ok = co_await io.out.write2("piece " + std::to_string(i) + "|", {});
      if (!ok) co_return false;
    }
    co_return true;
  };
  EXPECT_TRUE(io.pair.run(writes()));
  while (!read_all) io.pair.loop.run_once(20);  // what is still queued leaves as the loop turns
  reader.join();
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(filled), pieces);
}

TEST(Socket, AClosedSocketHasSentWhatWasWrittenFirst) {
  struct Case {
    const char* name;
    bool watched;  // a turn has passed: the loop watches the socket
    bool shut;     // the sending side is shut before the close
  };
  for (const Case c :
       {Case{"new", false, false}, Case{"watched", true, false}, Case{"shut_first", true, true}}) {
    SCOPED_TRACE(c.name);
    Loopback pair;
    if (c.watched) pair.loop.run_once(0);
    EXPECT_EQ(send_text(*pair.server, "answer"), 6);
    if (c.shut) pair.server->shutdown_write();
    pair.server.reset();
    pair.loop.run_once(0);
    std::string got;
    EXPECT_TRUE(client_reads_to_end(pair.client, got));
    EXPECT_EQ(got, "answer");
  }
}

TEST(Socket, AShutSendingSideEndsAfterWhatWasWrittenAndStillReads) {
  Loopback pair;
  pair.loop.run_once(0);
  EXPECT_EQ(send_text(*pair.server, "answer"), 6);
  pair.server->shutdown_write();
  pair.loop.run_once(0);
  std::string got;
  EXPECT_TRUE(client_reads_to_end(pair.client, got));
  EXPECT_EQ(got, "answer");
  pair.client_sends("late bytes");
  std::string read;
  for (int turn = 0; turn < 20 && read.size() < 10; ++turn) {
    pair.loop.run_once(100);
    read_available(*pair.server, read);
  }
  EXPECT_EQ(read, "late bytes");
}

TEST(Socket, ClosingWithBytesUnreadResetsTheConnection) {
  Loopback pair;
  pair.client_sends("unread");
  std::this_thread::sleep_for(20ms);
  pair.loop.run_once(100);
  EXPECT_TRUE(pair.server->may_read());
  pair.server.reset();
  pair.loop.run_once(100);
  std::string got;
  EXPECT_FALSE(client_reads_to_end(pair.client, got)) << "the close sent an end of stream";
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(Socket, BytesThatWaitUnreadForTurnsAreReadWholeAndInOrder) {
  Loopback pair;
  std::string sent;
  const auto client_sends = [&](const std::string& bytes) {
    pair.client_sends(bytes);
    sent += bytes;
    std::this_thread::sleep_for(10ms);
    pair.loop.run_once(20);  // nothing of it is read meanwhile
    pair.loop.run_once(20);
  };
  client_sends("first ");
  client_sends("second ");
  std::string many;  // more than a socket holds unread before its receive stops
  for (int i = 0; i < 20000; ++i) many += std::to_string(i) + ",";
  client_sends(many);
  std::string got;
  for (int turn = 0; turn < 200 && got.size() < sent.size(); ++turn) {
    read_available(*pair.server, got);
    pair.loop.run_once(100);
  }
  EXPECT_EQ(got, sent);
}

// A peer that sends more at once than the loop has receive buffers fills
// them all in one turn while nothing reads: the socket holds more than it
// may before its receive stops, and the receive ends for want of buffers
// before the stop is made. Read on, the socket must receive again.
TEST(Socket, APeerThatOutrunsTheReceiveBuffersIsReadToTheEnd) {
  net::Loop loop(net::Loop::kQuietTrim, net::default_backend(), 16);
  int client = -1;
  std::unique_ptr<net::Socket> server = net_testing::connect_pair(loop, client);
  std::string got;
  read_available(*server, got);  // seen empty: what comes now is told by the loop
  loop.run_once(0);              // watched
  std::string sent;
  for (int i = 0; sent.size() < (256 << 10); ++i) sent += std::to_string(i) + ",";
  std::thread sender([&] { net_testing::send_repeated(client, sent, sent.size()); });
  std::this_thread::sleep_for(50ms);
  loop.run_once(100);  // the buffers fill; nothing reads meanwhile
  for (int turn = 0; turn < 400 && got.size() < sent.size(); ++turn) {
    read_available(*server, got);
    loop.run_once(20);
  }
  sender.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  server.reset();
  loop.run_once(0);
  ::close(client);
}

TEST(Socket, MoreSocketsReadyAtOnceThanReceiveBuffersAreAllRead) {
  constexpr int kSockets = 12;
  net::Loop loop(net::Loop::kQuietTrim, net::default_backend(), 4);
  std::vector<int> clients(kSockets);
  std::vector<std::unique_ptr<net::Socket>> servers;
  std::vector<std::string> got(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    servers.push_back(net_testing::connect_pair(loop, clients[i]));
    read_available(*servers[i], got[i]);  // seen empty: what comes now is told by the loop
  }
  loop.run_once(0);  // all are watched
  for (int i = 0; i < kSockets; ++i) {
    const std::string text = "request " + std::to_string(i);
    ASSERT_EQ(::write(clients[i], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::this_thread::sleep_for(20ms);
  for (int turn = 0; turn < 50; ++turn) {
    loop.run_once(20);
    for (int i = 0; i < kSockets; ++i) read_available(*servers[i], got[i]);
  }
  for (int i = 0; i < kSockets; ++i) EXPECT_EQ(got[i], "request " + std::to_string(i));
  servers.clear();
  loop.run_once(0);
  for (const int c : clients) ::close(c);
}

}  // namespace
