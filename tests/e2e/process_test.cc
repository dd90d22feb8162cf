// The process around the server: a standard error pipe whose reader has gone
// ends it by SIGPIPE (while a peer that goes away never does), and the soft
// limit on open files is raised to the hard limit at start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

TEST(Process, BrokenStandardErrorPipeEndsTheProcessBySigpipe) {
  testing_support::TempDir dir;
  dir.write("templates/partials/waitlist_confirmation.html", "ok");
  const int port = testing_support::free_port();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string binary = testing_support::server_binary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(dir.path().c_str()) != 0) _exit(127);
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    // The test runner may ignore SIGPIPE; the server must not depend on that.
    ::signal(SIGPIPE, SIG_IGN);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  char buf[256];
  ASSERT_GT(::read(fds[0], buf, sizeof buf), 0) << "no start-up line";
  ::close(fds[0]);  // the log's reader goes away

  // Wait for the listener, then make the server log a line.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing_support::roundtrip(
      port,
      "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nemail=a");
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the server kept running after its log pipe broke";
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(Process, SoftOpenFileLimitIsRaisedToTheHardLimit) {
  testing_support::TempDir dir;
  testing_support::ServerProcess s(dir.path());
  std::ifstream f("/proc/" + std::to_string(s.pid()) + "/limits");
  std::string line;
  bool seen = false;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
