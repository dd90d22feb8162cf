// Socket activation: started with LISTEN_PID naming it and LISTEN_FDS=1, the
// server serves on the listening socket it got as descriptor 3 instead of
// opening one on PORT, and names that socket's port in its start-up line.
// Anything else passed that way is refused at start-up, with a start-up line
// that names no port; variables meant for another process are ignored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::ServerProcess;
using testing_support::TempDir;

// A socket of `type` bound to the loopback address (IPv4) or the IPv6
// wildcard, port 0; listening when `listen` is set. Returns the descriptor.
int make_socket(int family, int type, bool listen) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  if (family == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  if (listen) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The open-file flags of descriptor `fd` of process `pid`, from /proc.
int fd_flags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return std::stoi(value, nullptr, 8);
  }
  return -1;
}

const std::map<std::string, std::string> kActivated = {{"LISTEN_PID", "<pid>"},
                                                       {"LISTEN_FDS", "1"}};

TEST(SocketActivation, ServesOnThePassedSocketAndNotOnPort) {
  TempDir dir;
  dir.write("static/hello.txt", "hello");
  // Non-blocking as passed: the server must make it block for its accept loop.
  const int fd = make_socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, true);
  const int port = bound_port(fd);
  const int unused_port = testing_support::free_port();
  auto env = kActivated;
  env["PORT"] = std::to_string(unused_port);
  ServerProcess server(dir.path(), std::to_string(port), env, true,
                       testing_support::RunAs::kTestUser, "", fd);
  ::close(fd);

  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Connection c(port, host);
    c.send(testing_support::get_request("/static/hello.txt"));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_NE(server.log().find("Velmora server starting on :" + std::to_string(port) + "\n"),
            std::string::npos)
      << server.log();
  const int flags = fd_flags(server.pid(), 3);
  EXPECT_NE(flags & O_CLOEXEC, 0) << "flags " << std::oct << flags;
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "flags " << std::oct << flags;
  // Nothing listens on PORT.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(unused_port));
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(probe);
}

TEST(SocketActivation, VariablesForAnotherProcessAreIgnored) {
  TempDir dir;
  const int fd = make_socket(AF_INET, SOCK_STREAM, true);
  ServerProcess server(dir.path(), "", {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}}, true,
                       testing_support::RunAs::kTestUser, "", fd);
  ::close(fd);
  EXPECT_NE(server.log().find("Velmora server starting on :" + std::to_string(server.port())),
            std::string::npos)
      << server.log();
  Connection c(server.port());
  c.send(testing_support::get_request("/missing"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// What was passed as descriptor 3 (or how many), and the failure line it gives.
struct RefusedCase {
  const char* name;
  int (*make)();  // the descriptor to pass, or -1 for none
  const char* fds;
  const char* line;
};

const char kNotTcp[] = "server failed: socket activation: fd 3: not a listening TCP socket\n";

const RefusedCase kRefused[] = {
    {"two_sockets", [] { return make_socket(AF_INET, SOCK_STREAM, true); }, "2",
     "server failed: socket activation: LISTEN_FDS=2: want one socket\n"},
    {"not_a_number", [] { return make_socket(AF_INET, SOCK_STREAM, true); }, "one",
     "server failed: socket activation: LISTEN_FDS=one: want one socket\n"},
    {"not_listening", [] { return make_socket(AF_INET, SOCK_STREAM, false); }, "1", kNotTcp},
    {"datagram", [] { return make_socket(AF_INET, SOCK_DGRAM, false); }, "1", kNotTcp},
    {"unix_stream",
     [] {
       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_un sa{};
       sa.sun_family = AF_UNIX;
       // An abstract name: nothing to clean up in the file system.
       const std::string name = "velmora-activation-" + std::to_string(::getpid());
       name.copy(sa.sun_path + 1, sizeof sa.sun_path - 2);
       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                 0);
       EXPECT_EQ(::listen(fd, 4), 0);
       return fd;
     },
     "1", kNotTcp},
    {"pipe",
     [] {
       int p[2];
       EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
       ::close(p[1]);
       return p[0];
     },
     "1", kNotTcp},
    {"nothing_open", [] { return -1; }, "1", kNotTcp},
};

TEST(SocketActivation, AnythingButOneListeningTcpSocketIsRefused) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int fd = c.make();
    ServerProcess server(dir.path(), "", {{"LISTEN_PID", "<pid>"}, {"LISTEN_FDS", c.fds}}, false,
                         testing_support::RunAs::kTestUser, "", fd);
    if (fd >= 0) ::close(fd);
    const int status = server.wait_exit(10000);
    ASSERT_NE(status, -1) << "still running; log: " << server.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string log = server.log();
    const auto first_end = log.find('\n');
    ASSERT_NE(first_end, std::string::npos) << log;
    // PORT is not what the server would have listened on: the line names no port.
    EXPECT_EQ(log.substr(20, first_end + 1 - 20), "Velmora server starting on :\n") << log;
    EXPECT_EQ(log.substr(first_end + 1).substr(20), c.line) << log;
  }
}

}  // namespace
