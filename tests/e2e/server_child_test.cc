// The server as a child of the test process: what it inherits and what is
// left when the test process dies. A test run from `nohup` (SIGHUP ignored) or
// from a shell that ignores SIGINT must still be able to end the server by
// those signals, and a test that crashes must leave no server listening and no
// scratch file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::ServerProcess;
using testing_support::TempDir;

TEST(ServerChild, SignalsIgnoredOrBlockedByTheTestDoNotReachTheServer) {
  TempDir dir;
  struct sigaction ignore = {}, old_int = {}, old_hup = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<ServerProcess>(dir.path()));
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  const int signals[] = {SIGINT, SIGHUP, SIGTERM};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    ASSERT_EQ(::kill(servers[i]->pid(), signals[i]), 0);
    const int status = servers[i]->wait_exit(5000);
    ASSERT_NE(status, -1) << "the server outlived the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signals[i]) << status;
  }
}

// Started by DyingTestLeavesNoServerAndNoScratchFiles as the test that dies:
// with VELMORA_REPORT_FD set, this process starts a server before any test
// runs, reports the server's pid and its scratch directory on that descriptor,
// and aborts, so that no destructor runs.
[[maybe_unused]] const bool kDyingStandIn = [] {
  const char* fd_text = std::getenv("VELMORA_REPORT_FD");
  if (fd_text == nullptr) return false;
  TempDir dir;
  ServerProcess server(dir.path());
  const std::string report =
      std::to_string(server.pid()) + " " + testing_support::scratch_root() + "\n";
  const int fd = std::atoi(fd_text);
  if (::write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(3);
  std::abort();
}();

// Running, or a zombie nobody reaps yet: either way it still has a /proc entry,
// so the state letter tells.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] != 'Z' && line[close_paren + 2] != 'X';
}

TEST(ServerChild, DyingTestLeavesNoServerAndNoScratchFiles) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("VELMORA_REPORT_FD", std::to_string(fds[1]).c_str(), 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl("/proc/self/exe", "e2e_tests", "--gtest_list_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  // Up to the line's end only: a server left running may hold the pipe open.
  while (report.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;

  pid_t server = 0;
  std::string root;
  std::istringstream(report) >> server >> root;
  ASSERT_GT(server, 0) << "no report from the dying test: " << report;
  ASSERT_FALSE(root.empty());
  bool server_gone = false, root_gone = false;
  for (int i = 0; i < 500 && !(server_gone && root_gone); ++i) {
    std::error_code ec;
    server_gone = !process_alive(server);
    root_gone = !std::filesystem::exists(root, ec) && !ec;
    if (!(server_gone && root_gone)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server_gone) ::kill(server, SIGKILL);
  EXPECT_TRUE(server_gone) << "server " << server << " still runs after its test aborted";
  EXPECT_TRUE(root_gone) << root << " is still there after its test aborted";
}

}  // namespace
