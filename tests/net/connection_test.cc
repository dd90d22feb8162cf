// One connection cannot keep its event loop to itself: a client that always
// has requests buffered is served a share at a time, and another client of
// the same loop is answered in between.
#include "net/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"
#include "net/exchange.h"

namespace {

using namespace std::chrono_literals;

// A client connected to `listener`, and the server's end of it (non-blocking).
std::pair<int, int> connect_to(int listener) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), len), 0);
  return {client, ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)};
}

struct GreedyCase {
  const char* name;
  std::string request;  // pipelined over and over
  unsigned most_before_other;
};

std::string request_with_pad(std::size_t pad) {
  return "GET /greedy HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
}

TEST(Connection, AClientThatAlwaysHasRequestsBufferedGivesWayToTheOthers) {
  const GreedyCase cases[] = {
      // The number of requests ends the turn.
      {"short requests", request_with_pad(0), 2 * net::Socket::kTurnRequests},
      // The bytes read end it first.
      {"long heads", request_with_pad(16 * 1024),
       2 * static_cast<unsigned>(net::Socket::kTurnBytes / (16 * 1024))},
  };
  for (const GreedyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Receive buffers large enough that every byte of the greedy client waits
    // at the server before the loop runs: no read of it comes up short.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int rcvbuf = 8 << 20;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    const auto [greedy, greedy_end] = connect_to(listener);
    const auto [other, other_end] = connect_to(listener);
    ::close(listener);

    unsigned greedy_answered = 0;
    int greedy_before_other = -1;
    const http::Handler handler = [&](http::Request& req,
                                      http::ResponseWriter& w) -> http::Task<void> {
      if (req.path == "/other") {
        greedy_before_other = static_cast<int>(greedy_answered);
      } else {
        ++greedy_answered;
      }
      co_await w.write("x");
    };
    net::Loop loop;
    net::serve_connection(loop, greedy_end, "greedy", handler);
    net::serve_connection(loop, other_end, "other", handler);

    const std::size_t queued = net_testing::send_repeated(greedy, c.request, 2u << 20);
    ASSERT_TRUE(net_testing::wait_unread(greedy_end, queued));
    const std::string ordinary = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(other, ordinary.data(), ordinary.size()),
              static_cast<ssize_t>(ordinary.size()));
    std::this_thread::sleep_for(20ms);

    for (int turn = 0; turn < 100000 && greedy_before_other < 0; ++turn) loop.run_once(100);
    ASSERT_GE(greedy_before_other, 0) << "the other client was never answered";
    EXPECT_LE(static_cast<unsigned>(greedy_before_other), c.most_before_other)
        << "of " << queued / c.request.size() << " buffered";
    // The greedy client still gets its turns after that.
    const unsigned so_far = greedy_answered;
    for (int turn = 0; turn < 100 && greedy_answered == so_far; ++turn) loop.run_once(100);
    EXPECT_GT(greedy_answered, so_far);
    ::close(greedy);
    ::close(other);
    // The connections end with their clients, and close their sockets.
    const auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    for (int turn = 0; turn < 1000 && (open(greedy_end) || open(other_end)); ++turn)
      loop.run_once(10);
  }
}

}  // namespace
