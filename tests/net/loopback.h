// A connected TCP pair over 127.0.0.1 for the transport's unit tests: the
// server end is a net::Socket on an event loop of the test, the client end a
// plain blocking descriptor. run() drives a task on the loop to its end.
// ConnectedIo adds the connection's Input and Output on the server end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/task.h"
#include "net/input.h"
#include "net/loop.h"
#include "net/output.h"

namespace net_testing {

// Connects a plain blocking client descriptor (into `client`) to a socket
// of `loop`, which it returns. `receive_buffer` (SO_RCVBUF of the server
// end), when not 0, lets that many bytes of the client wait there unread.
inline std::unique_ptr<net::Socket> connect_pair(net::Loop& loop, int& client,
                                                 int receive_buffer = 0) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer != 0)
    ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), len), 0);
  const int fd = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
  ::close(l);
  return std::make_unique<net::Socket>(loop, fd);
}

class Loopback {
 public:
  // `receive_buffer`: see connect_pair.
  explicit Loopback(int receive_buffer = 0) { server = connect_pair(loop, client, receive_buffer); }
  ~Loopback() { ::close(client); }

  // Every byte the client can read within `timeout_ms` of quiet.
  std::string client_reads(int timeout_ms = 100) {
    std::string got;
    char buf[65536];
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) == 1) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool client_has_bytes() {
    pollfd p{client, POLLIN, 0};
    return ::poll(&p, 1, 20) == 1;
  }
  // Closes the client's end with a reset instead of an end of stream.
  void client_resets() {
    const linger abort_on_close{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(client);
    client = -1;
  }
  void client_sends(const std::string& bytes) {
    ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Runs the loop until `task` ends (at most `turns` turns of up to 1 s),
  // and then to the end of that turn, when what the task wrote leaves (the
  // io_uring loop sends it then).
  template <class T>
  T run(http::Task<T> task, int turns = 100) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto wrap = [&](http::Task<T> t) -> http::Task<void> {
      try {
        result.emplace(co_await std::move(t));
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    };
    http::spawn(wrap(std::move(task)));
    for (int i = 0; i < turns && !done; ++i) loop.run_once(1000);
    loop.run_once(0);
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(result.has_value());
    return result.value_or(T{});
  }

  net::Loop loop;
  std::unique_ptr<net::Socket> server;
  int client = -1;
};

// Sends `want` bytes of `bytes` repeated (whole copies) without blocking, for
// at most a second; returns how many were sent.
inline std::size_t send_repeated(int fd, const std::string& bytes, std::size_t want) {
  std::string chunk;
  while (chunk.size() < 65536) chunk += bytes;
  std::size_t sent = 0;
  std::size_t at = 0;  // of `chunk`, where the next send starts
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (sent < want && std::chrono::steady_clock::now() < until) {
    const std::size_t n = std::min(chunk.size() - at, want - sent);
    const ssize_t w = ::send(fd, chunk.data() + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w <= 0) {
      ::usleep(5000);
      continue;
    }
    sent += static_cast<std::size_t>(w);
    at = (at + static_cast<std::size_t>(w)) % chunk.size();
  }
  return sent;
}

// The bytes waiting unread in `fd`.
inline std::size_t unread_bytes(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// Waits (up to 5 s) until `n` bytes wait unread in `fd`.
inline bool wait_unread(int fd, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (unread_bytes(fd) != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(2000);
  }
  return true;
}

// A temporary file holding `bytes`; closed and removed with the object.
struct TempFile {
  explicit TempFile(const std::string& bytes) : f(::tmpfile()) {
    ::fwrite(bytes.data(), 1, bytes.size(), f);
    ::fflush(f);
  }
  ~TempFile() { ::fclose(f); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return ::fileno(f); }
  FILE* f;
};

// A pair with the reading and writing sides of a connection on the server end.
struct ConnectedIo {
  explicit ConnectedIo(int receive_buffer = 0) : pair(receive_buffer) {}
  Loopback pair;
  net::BlockPools pools{{4096, 4}, {net::kBatchCapacity, 4}};
  net::Output out{*pair.server, pools};
  net::Input in{out};
};

}  // namespace net_testing
