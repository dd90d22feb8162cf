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
#include <set>
#include <sstream>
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

const std::string kSignupMarker = "Waitlist signup: ";

std::size_t signup_lines(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find(kSignupMarker); at != std::string::npos;
       at = log.find(kSignupMarker, at + 1))
    ++n;
  return n;
}

// Reads the log from the pipe `fd` until it holds `signups` sign-up lines and
// ends a line, or for at most 10 s; with `pause`, waits that long after each
// read of at most 4 KiB, as a slow reader does.
std::string read_log(int fd, std::size_t signups, std::chrono::milliseconds pause = 0ms) {
  std::string log;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((signup_lines(log) < signups || log.back() != '\n') &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return log;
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

// Started with standard error closed, the server puts /dev/null on descriptor
// 2, so that nothing else lands there; a sign-up then has nowhere to be
// recorded and is refused, as one whose line cannot be written. An explicit
// 2>/dev/null is the operator's choice: sign-ups are confirmed. Either way a
// client that stays connected never receives another visitor's line.
TEST_F(StandardErrorTest, ClosedAtStartRefusesSignupsExplicitDevNullConfirmsThem) {
  const struct {
    const char* name;
    bool closed;
    int status;
    const char* body;
  } cases[] = {
      {"closed_at_start", true, 500, "Internal Server Error\n"},
      {"dev_null", false, 200, "<p>thanks a@example.com</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int null_fd = c.closed ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    StartedServer server(dir_.path(), null_fd);
    if (null_fd >= 0) ::close(null_fd);
    ASSERT_TRUE(server.running());
    EXPECT_EQ(server.descriptor(2), "/dev/null");

    Connection watcher(server.port());
    watcher.send(get_request("/static/small.txt"));
    const auto first = watcher.read_response();
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i) {
      const auto r = testing_support::roundtrip(server.port(), signup_request("a%40example.com"));
      ASSERT_TRUE(r) << "sign-up " << i;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    const auto page = testing_support::roundtrip(server.port(), get_request("/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(watcher.read_all(300), "");
    EXPECT_TRUE(server.running());
  }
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

  const std::string log = read_log(fds[0], kSignups);
  ::close(fds[0]);
  ASSERT_EQ(signup_lines(log), kSignups) << log.substr(0, 200);
  // Each line whole: stamp, marker, one address, line feed; in the order sent.
  std::size_t at = log.find('\n') + 1;  // past the start-up line
  for (int i = 0; i < kSignups; ++i) {
    const std::size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(log.substr(at + 20, end - at - 20),
              kSignupMarker + addresses[static_cast<std::size_t>(i)])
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

// The flag O_NONBLOCK belongs to the pipe, not to a descriptor: whoever holds
// its other end may set it. A full pipe then says EAGAIN to the server's
// writes. The server must wait for room rather than refuse the sign-up, and
// never glue the start of one line to another; the reader here is alive, only
// slower than the sign-ups.
TEST_F(StandardErrorTest, NonBlockingPipeIsWaitedFor) {
  constexpr int kSignups = 24;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  StartedServer server(dir_.path(), fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(server.running());

  std::string log;
  std::thread reader([&] { log = read_log(fds[0], kSignups, 1ms); });
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<Connection>> signups;
  for (int i = 0; i < kSignups; ++i) {
    // Twice the pipe: each line finds it full.
    addresses.push_back(std::to_string(100 + i) + std::string(8000, 'n'));
    signups.push_back(std::make_unique<Connection>(server.port()));
    signups.back()->send(signup_request(addresses.back()));
  }
  int confirmed = 0;
  for (auto& c : signups) {
    const auto r = c->read_response(false, 10000);
    confirmed += r && r->status == 200;
  }
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(confirmed, kSignups);
  // Each line whole: stamp, marker, one of the addresses, line feed.
  const std::set<std::string> sent(addresses.begin(), addresses.end());
  std::istringstream in(log);
  std::string line;
  std::getline(in, line);  // the start-up line
  std::set<std::string> logged;
  int other = 0;
  while (std::getline(in, line)) {
    const std::string address = line.substr(std::min(line.size(), 20 + kSignupMarker.size()));
    if (line.substr(20, kSignupMarker.size()) == kSignupMarker && sent.contains(address)) {
      logged.insert(address);
    } else {
      ++other;
    }
  }
  EXPECT_EQ(logged.size(), sent.size()) << "sign-ups logged whole";
  EXPECT_EQ(other, 0) << "lines that are not one whole sign-up";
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
