// A kept-alive connection goes back to waiting for its next request in
// several ways (the request was read to the socket's end, the next one came
// while the answer was made, half a head is waiting for the rest); whatever
// the timing, every request is answered. Serves in process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/listener.h"
#include "net/server.h"
#include "support/test_client.h"

namespace {

http::Task<void> echo_path(http::Request& req, http::ResponseWriter& w) {
  co_await w.write(req.path);
}

int start_server() {
  auto listener = net::open_listener("0");
  EXPECT_TRUE(listener);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  static const http::Handler handler = echo_path;
  // Serving never returns; the thread ends with the test process.
  std::thread([l = *listener] { (void)net::serve(l, handler); }).detach();
  return ntohs(sa.sin6_port);
}

TEST(IdleWait, EveryRequestIsAnsweredWhateverItsTiming) {
  static const int port = start_server();
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    microseconds pause_before;  // after the previous answer
    std::size_t split;          // the head is sent in two parts at this byte (0: whole)
    microseconds pause_inside;  // between the two parts
    bool pipelined;             // the next request goes with this one
  };
  const Case cases[] = {
      {"at_once", microseconds(0), 0, microseconds(0), false},
      {"after_a_pause", microseconds(2000), 0, microseconds(0), false},
      {"split_head_at_once", microseconds(0), 7, microseconds(0), false},
      {"split_head_with_a_pause", microseconds(0), 20, microseconds(2000), false},
      {"two_pipelined", microseconds(0), 0, microseconds(0), true},
      {"two_pipelined_after_a_pause", microseconds(1000), 0, microseconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Connection conn(port);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(c.pause_before);
      const std::string path = "/r" + std::to_string(i);
      std::string req = testing_support::get_request(path);
      if (c.pipelined) req += testing_support::get_request(path + "b");
      if (c.split != 0) {
        conn.send(req.substr(0, c.split));
        std::this_thread::sleep_for(c.pause_inside);
        conn.send(req.substr(c.split));
      } else {
        conn.send(req);
      }
      const auto r = conn.read_response(false, 2000);
      ASSERT_TRUE(r) << "request " << i << " was not answered";
      EXPECT_EQ(r->body, path);
      if (c.pipelined) {
        const auto second = conn.read_response(false, 2000);
        ASSERT_TRUE(second) << "pipelined request " << i << " was not answered";
        EXPECT_EQ(second->body, path + "b");
      }
    }
  }
}

}  // namespace
