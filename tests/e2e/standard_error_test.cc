// The server's log on a standard error that misbehaves: closed at start, on a
// full disk, or on a pipe that nobody reads. The log must never reach a
// client, never stall requests that log nothing, and a sign-up is confirmed
// only once its line is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::TempDir;

const char kConfirm[] = R"(<p>thanks {{.Email}}</p>)";
const char kBase[] = R"({{define "base"}}<title>{{.Title}}</title>{{end}})";

// The server binary started with descriptor 2 set up by the test: `stderr_fd`
// becomes it, or it is left closed when -1. Standard input and output are
// /dev/null. With `one_cpu` the server runs one event loop, so one stalled
// loop would stall every connection. Killed on destruction.
class StartedServer {
 public:
  StartedServer(const std::string& dir, int stderr_fd, bool one_cpu = false)
      : port_(testing_support::free_port()) {
    const std::string binary = testing_support::server_binary();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      if (stderr_fd >= 0) {
        ::dup2(stderr_fd, 2);
      } else {
        ::close(2);
      }
      if (null_fd > 2) ::close(null_fd);
      if (stderr_fd > 2) ::close(stderr_fd);
      if (one_cpu) {
        cpu_set_t set;
        ::sched_getaffinity(0, sizeof set, &set);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &set)) ++cpu;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      if (::chdir(dir.c_str()) != 0) _exit(127);
      ::setenv("PORT", std::to_string(port_).c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !testing_support::port_accepts(port_); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~StartedServer() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  StartedServer(const StartedServer&) = delete;
  StartedServer& operator=(const StartedServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const {
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // What descriptor `fd` of the server refers to ("/dev/null", "socket:[...]").
  std::string descriptor(int fd) const {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? "(closed)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string signup_request(const std::string& address) {
  const std::string body = "email=" + address;
  return "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class StandardErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("templates/base.html", kBase);
    dir_.write("templates/index.html", "");
    dir_.write("templates/partials/waitlist_confirmation.html", kConfirm);
    dir_.write("static/small.txt", "small file\n");
  }
  TempDir dir_;
};

TEST_F(StandardErrorTest, ClosedAtStartBehavesAsDevNull) {
  StartedServer server(dir_.path(), -1);
  ASSERT_TRUE(server.running());
  EXPECT_EQ(server.descriptor(2), "/dev/null");

  // A client that stays connected must never receive another visitor's line.
  Connection watcher(server.port());
  watcher.send(get_request("/static/small.txt"));
  const auto first = watcher.read_response();
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    const auto r = testing_support::roundtrip(server.port(), signup_request("a%40example.com"));
    ASSERT_TRUE(r) << "sign-up " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<p>thanks a@example.com</p>");
  }
  EXPECT_EQ(watcher.read_all(300), "");
  EXPECT_TRUE(server.running());
}

// The sign-up's line is its only record: when it cannot be written the visitor
// is told to try again rather than thanked. Lines nobody waits for are lost
// without notice and change no answer.
TEST_F(StandardErrorTest, SignupIsRefusedWhenItsLineCannotBeWritten) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StartedServer server(dir_.path(), full);
  ::close(full);
  ASSERT_TRUE(server.running());

  const auto refused = testing_support::roundtrip(server.port(), signup_request("a%40example.com"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Internal Server Error\n");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");

  dir_.write("templates/base.html", "{{.Title");  // logs a template error
  const auto failed = testing_support::roundtrip(server.port(), get_request("/"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  const auto file = testing_support::roundtrip(server.port(), get_request("/static/small.txt"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_TRUE(server.running());
}

// journald can stall; so can any pipe. A log that takes nothing holds up the
// sign-ups waiting for their lines and nothing else; once it drains, they are
// answered, their lines whole and in order.
TEST_F(StandardErrorTest, StuckLogHoldsUpOnlyTheSignupsWaitingForIt) {
  constexpr int kSignups = 4;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The smallest pipe the kernel makes: each sign-up line alone overfills it.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // One loop: a loop thread blocked on the log would stall every connection.
  StartedServer server(dir_.path(), fds[1], /*one_cpu=*/true);
  ::close(fds[1]);
  ASSERT_TRUE(server.running());

  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<Connection>> signups;
  for (int i = 0; i < kSignups; ++i) {
    addresses.push_back(std::to_string(i) + std::string(8191, 'a'));
    signups.push_back(std::make_unique<Connection>(server.port()));
    signups.back()->send(signup_request(addresses.back()));
  }
  for (const char* target : {"/static/small.txt", "/"}) {
    Connection c(server.port());
    c.send(get_request(target));
    const auto r = c.read_response(false, 2000);
    ASSERT_TRUE(r) << target << " not answered while the log is stuck";
    EXPECT_EQ(r->status, 200) << target;
  }
  EXPECT_FALSE(signups.back()->read_response(false, 200))
      << "a sign-up was confirmed before its line could be written";

  std::string log;
  const std::string marker = "Waitlist signup: ";
  auto seen = [&] {
    std::size_t n = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((seen() < kSignups || log.back() != '\n') && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_EQ(seen(), kSignups) << log.substr(0, 200);
  // Each line whole: stamp, marker, one address, line feed; in the order sent.
  std::size_t at = log.find('\n') + 1;  // past the start-up line
  for (int i = 0; i < kSignups; ++i) {
    const std::size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(log.substr(at + 20, end - at - 20), marker + addresses[static_cast<std::size_t>(i)])
        << "line " << i;
    at = end + 1;
  }
  for (int i = 0; i < kSignups; ++i) {
    const auto r = signups[static_cast<std::size_t>(i)]->read_response();
    ASSERT_TRUE(r) << "sign-up " << i << " not answered once the log drained";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<p>thanks " + addresses[static_cast<std::size_t>(i)] + "</p>");
  }
}

// A client that pipelines requests ahead of a sign-up gets their answers
// while the sign-up waits for its line: answers already made are not held
// back behind a wait for the log.
TEST_F(StandardErrorTest, AnswersPipelinedAheadOfASignupDoNotWaitForTheLog) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  StartedServer server(dir_.path(), fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(server.running());
  // A line longer than the pipe: the log is stuck until the test reads it.
  Connection jam(server.port());
  jam.send(signup_request(std::string(8192, 'j')));
  ASSERT_FALSE(jam.read_response(false, 200)) << "the log is not stuck";

  Connection c(server.port());
  const std::string get = get_request("/static/small.txt");
  c.send(get + get + get + signup_request("a%40example.com"));
  for (int i = 0; i < 3; ++i) {
    const auto r = c.read_response(false, 3000);
    ASSERT_TRUE(r) << "answer " << i << " held back behind the sign-up";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "small file\n");
  }
  EXPECT_FALSE(c.read_response(false, 200)) << "the sign-up was confirmed before its line";

  // Once the log moves, the sign-up is answered as well.
  std::thread drain([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  const auto signup = c.read_response();
  ASSERT_TRUE(signup);
  EXPECT_EQ(signup->status, 200);
  EXPECT_EQ(signup->body, "<p>thanks a@example.com</p>");
  ::kill(server.pid(), SIGKILL);  // ends the pipe's writer, and so the drain
  drain.join();
  ::close(fds[0]);
}

}  // namespace
