// A request body that the server does not read: the answer goes out, the
// connection is closed after it, and the client still gets to send the rest
// of its body and read the answer to a clean end (the server's FIN, never a
// reset), however large the body and however slowly it comes. A reset would
// fail the client's upload and throw away whatever of the answer it had not
// read yet; a proxy in front counts that as a failed request.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// The answer to the POST on a static file: long enough to be still on its
// way while the body comes.
const std::string kFile(512 * 1024, 'f');

struct UploadCase {
  const char* name;
  const char* method;
  const char* target;
  std::size_t body_bytes;
  std::size_t bytes_per_second;  // 0: as fast as the server takes them
  const char* status_line;
  std::size_t answer_body_bytes;
};

const UploadCase kCases[] = {
    {"PUT of a sign-up, 5 MiB", "PUT", "/partials/waitlist", 5 * kMiB, 0,
     "HTTP/1.1 405 Method Not Allowed", 19},
    {"DELETE of a sign-up, 12 MiB", "DELETE", "/partials/waitlist", 12 * kMiB, 0,
     "HTTP/1.1 405 Method Not Allowed", 19},
    {"POST on a static file, 40 MiB", "POST", "/static/big.txt", 40 * kMiB, 0, "HTTP/1.1 200 OK",
     kFile.size()},
    // Slower than the quiet limit would allow if it were a limit in all.
    {"PUT of a sign-up, 3 MiB at 1 MiB/s", "PUT", "/partials/waitlist", 3 * kMiB, kMiB,
     "HTTP/1.1 405 Method Not Allowed", 19},
};

struct UploadResult {
  int send_error = 0;  // errno of the first failed send
  std::size_t sent = 0;
  int read_error = 0;  // errno of a failed read; 0 when the answer ended with a FIN
  std::string answer;
  int socket_error = 0;  // SO_ERROR once the connection has closed: a reset shows here
  bool closed = false;   // the connection reached CLOSED within the time limit
};

// Sends the head and the body, reading the answer meanwhile on another
// thread; then ends its own side and waits for the connection to close.
UploadResult upload(int port, const UploadCase& c) {
  UploadResult r;
  testing_support::Connection conn(port);
  const int fd = conn.fd();
  conn.send(std::string(c.method) + " " + c.target +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body_bytes) + "\r\n\r\n");
  std::thread reader([&] {
    char buf[65536];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) {
        r.read_error = ETIMEDOUT;
        return;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        r.read_error = errno;
        return;
      }
      r.answer.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string chunk(64 * 1024, 'b');
  const auto start = Clock::now();
  while (r.sent < c.body_bytes) {
    if (c.bytes_per_second != 0) {
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(r.sent * 1000000 / c.bytes_per_second));
    }
    const std::size_t n = std::min(chunk.size(), c.body_bytes - r.sent);
    const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w < 0) {
      r.send_error = errno;
      break;
    }
    r.sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  // Both sides have ended: the connection closes, cleanly or by a reset.
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    if (info.tcpi_state == TCP_CLOSE) {
      r.closed = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  socklen_t len = sizeof r.socket_error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &r.socket_error, &len);
  return r;
}

const char* error_text(int err) {
  return err == 0 ? "none" : strerrorname_np(err);
}

TEST(UnreadBody, TheClientSendsItAllAndReadsTheAnswerToACleanEnd) {
  testing_support::TempDir dir;
  dir.write("static/big.txt", kFile);
  testing_support::ServerProcess server(dir.path());

  // All at once: the slow one sets the time the test takes.
  std::vector<UploadResult> results(std::size(kCases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    clients.emplace_back([&, i] { results[i] = upload(server.port(), kCases[i]); });
  }
  for (auto& t : clients) t.join();

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const UploadCase& c = kCases[i];
    const UploadResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.send_error, 0) << error_text(r.send_error) << " after " << r.sent << " bytes";
    EXPECT_EQ(r.sent, c.body_bytes);
    EXPECT_EQ(r.read_error, 0) << error_text(r.read_error);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.socket_error, 0) << error_text(r.socket_error);
    // The whole answer: its head, and a body of the length it announced.
    EXPECT_EQ(r.answer.substr(0, r.answer.find("\r\n")), c.status_line);
    EXPECT_NE(r.answer.find("\r\nConnection: close\r\n"), std::string::npos);
    const auto head_end = r.answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << r.answer.size() << " bytes";
    EXPECT_NE(r.answer.find("\r\nContent-Length: " + std::to_string(c.answer_body_bytes) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(r.answer.size() - head_end - 4, c.answer_body_bytes);
  }
}

}  // namespace
