// A connected TCP pair over 127.0.0.1 for the transport's unit tests: the
// server end is a net::Socket on an io_context of the test, the client end a
// plain blocking descriptor. run() drives a task on the io_context to its end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "http/task.h"
#include "net/socket.h"

namespace net_testing {

class Loopback {
 public:
  Loopback() : server(io) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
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
    server.assign(asio::ip::tcp::v4(), fd);
  }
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
  void client_sends(const std::string& bytes) {
    ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  template <class T>
  T run(http::Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      result = std::move(v);
    });
    io.restart();
    io.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(T{});
  }

  asio::io_context io;
  net::Socket server;
  int client = -1;
};

}  // namespace net_testing
