// A handler that throws is contained to its connection: the fault is logged
// with the peer address and a stack trace, that connection is closed, and
// every other connection goes on being served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/listener.h"
#include "net/server.h"
#include "support/test_client.h"

namespace {

http::Task<void> faulty(http::Request& req, http::ResponseWriter& w) {
  if (req.path == "/panic") {
    co_await w.write("partial ");
    throw std::runtime_error("boom");
  }
  w.headers().set("Content-Type", "text/plain");
  co_await w.write("fine");
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Panic, ContainedToItsConnection) {
  // The server logs to standard error: send it to a file for this test.
  const std::string log_path = "/tmp/velmora-panic-" + std::to_string(::getpid()) + ".log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  const int saved = ::dup(2);
  ::dup2(log_fd, 2);

  auto listener = net::open_listener("0");
  ASSERT_TRUE(listener);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin6_port);
  static const http::Handler handler = faulty;
  // Serving never returns; the thread ends with the test process.
  std::thread([l = *listener] { (void)net::serve(l, handler); }).detach();

  testing_support::Connection bad(port);
  bad.send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(bad.closed_by_peer(5000));

  const auto ok = testing_support::roundtrip(port, "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");

  std::string log;
  for (int i = 0; i < 200 && log.find("boom") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_file(log_path);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(log_fd);
  ::unlink(log_path.c_str());
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
  // The fault's type and the stack where it was caught follow its text.
  EXPECT_NE(log.find(": boom\nfault type: std::runtime_error\nstack where it was caught:\n"),
            std::string::npos)
      << log;
  EXPECT_GT(log.size() - log.find("stack where it was caught:\n"), 40u) << log;
}

}  // namespace
