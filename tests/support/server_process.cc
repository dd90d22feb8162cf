#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/page_cache.h"
#include "support/unprivileged.h"

namespace testing_support {

namespace {

// Empties the signal mask and puts every signal back to its default action, in
// a child about to exec: ignored signals and the mask survive exec, so a test
// run from `nohup` or a shell that blocks SIGINT would hand them to the server.
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts, once per test process, a watcher that removes the scratch directory
// `root` when the test process has gone, however it went (an abort or a kill
// runs no destructor). The watcher holds the read end of a pipe whose only
// writer is this process (close-on-exec, so servers started from here do not
// hold it) and waits for end of file. It runs in a session of its own, with no
// descriptor of the test's, so that neither a signal to the test's process
// group nor a socket the test closes stays tied to it.
void remove_when_gone(const std::string& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(fds[0], 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close_range(3, ~0U, 0);
    reset_signals();
    ::execl("/bin/sh", "sh", "-c", "cat >/dev/null; chmod -R u+rwX \"$0\"; rm -rf -- \"$0\"",
            root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[0]);
  // The write end stays open, unused, until this process ends.
  if (pid < 0) ::close(fds[1]);
}

}  // namespace

const std::string& scratch_root() {
  static const std::string root = [] {
    // On disk where the temporary directory is kept in memory: the tests of
    // reads that wait for the disk need pages that can leave memory.
    std::string tmpl = (std::filesystem::path(disk_scratch_dir()) /
                        ("velmora-test-" + std::to_string(::getpid()) + "-XXXXXX"))
                           .string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return std::filesystem::temp_directory_path().string();
    }
    // Traversable (not listable) by the unprivileged user the server may run as.
    ::chmod(tmpl.c_str(), 0711);
    remove_when_gone(tmpl);
    return tmpl;
  }();
  return root;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::path(scratch_root()) / "dir-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed, so everything can be deleted.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are skipped to leave their targets alone. A directory gets its
    // bits back before increment() tries to descend into it.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  const auto full = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << content;
}

void TempDir::mkdir(const std::string& rel) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / rel);
}

namespace {

// Whether a server could listen on `port` now: a wildcard bind, without
// SO_REUSEADDR, on the dual-stack socket the server makes (IPv4 where the
// host has no IPv6).
bool bindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// The port the kernel handed out for a bind to port 0.
int ephemeral_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

// Chosen below the kernel's ephemeral range: a port that a bind to port 0
// handed out is the kind any client's connect() may take as its own in a
// test running beside this one, before the server binds it, and the server
// then fails to start. Below the range only another listener can take it.
int free_port() {
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0, last = 0;
    if (range >> first >> last) low = first;
  }
  if (low > 4096) {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(std::max(2048, low - 16384), low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(rng);
      if (bindable(port)) return port;
    }
  }
  return ephemeral_port();
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a name from matching a longer one that begins with it. For "VmRSS:   5120
    // kB", stol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long rss_kib(pid_t pid) {
  return status_kib(pid, "VmRSS");
}

std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) targets.push_back(target.string());
  }
  return targets;
}

bool wait_until_no_descriptor_below(pid_t pid, const std::string& prefix, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto targets = descriptor_targets(pid);
    const bool none = std::none_of(targets.begin(), targets.end(),
                                   [&](const std::string& t) { return t.starts_with(prefix); });
    if (none) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string server_binary() {
#ifdef VELMORA_BINARY
  return VELMORA_BINARY;
#else
  const char* p = std::getenv("VELMORA_BINARY");
  return p ? p : "velmora";
#endif
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

ServerProcess::ServerProcess(const std::string& workdir, std::string port_text,
                             std::map<std::string, std::string> env, bool wait_ready, RunAs run_as,
                             std::string binary, int passed_fd) {
  if (port_text.empty()) {
    port_ = free_port();
    port_text = std::to_string(port_);
  } else {
    port_ = std::atoi(port_text.c_str());
  }
  static int counter = 0;
  log_path_ =
      (std::filesystem::path(scratch_root()) / ("server-" + std::to_string(++counter) + ".log"))
          .string();
  if (binary.empty()) binary = server_binary();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Out of the way of the descriptors opened below, until it moves to 3.
    if (passed_fd >= 0) {
      const int moved = ::fcntl(passed_fd, F_DUPFD_CLOEXEC, 100);
      ::close(passed_fd);
      passed_fd = moved;
    }
    const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    // The binary is opened before privileges go: the build tree may sit where
    // the unprivileged user cannot reach it, and exec by descriptor needs no path.
    int binary_fd = -1;
    if (run_as == RunAs::kUnprivileged) {
      binary_fd = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
      if (binary_fd < 0 || !drop_privileges()) _exit(126);
    }
    // The server dies with the test: a test that aborts leaves no server
    // listening. Set after the privileges went (that clears it); the parent may
    // have died before it was set.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);
    reset_signals();
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    ::setenv("PORT", port_text.c_str(), 1);
    for (const auto& [k, v] : env) {
      if (k == "PORT" && v == "<unset>") {
        ::unsetenv("PORT");
      } else if (v == "<pid>") {
        ::setenv(k.c_str(), std::to_string(::getpid()).c_str(), 1);
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // Sanitizer reports would go to the log too; leaks of a killed process are not ours to judge.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    if (passed_fd >= 0 && ::dup2(passed_fd, 3) != 3) _exit(125);
    if (binary_fd >= 0) {
      char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::fexecve(binary_fd, argv, environ);
    } else {
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (wait_ready) {
    for (int i = 0; i < 500; ++i) {
      if (port_accepts(port_)) return;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        ADD_FAILURE() << "server exited early: " << log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start listening: " << log();
  }
}

ServerProcess::~ServerProcess() {
  // A failed fork leaves pid_ at -1, and kill(-1) would signal every process it may. Once reaped,
  // the id may belong to another process, so exited_ blocks the kill too.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(log_path_.c_str());
}

std::string ServerProcess::log() const {
  std::ifstream f(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int ServerProcess::wait_exit(int timeout_ms) {
  // Time is counted in 5 ms sleeps: 1000 gives 200 checks, and 0 returns -1 without checking.
  // Success reaps the child, so the status can be collected only once; it is a raw wait status, to
  // be read with WIFEXITED and the like.
  for (int i = 0; i < timeout_ms; i += 5) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

bool ServerProcess::wait_log(const std::string& needle, int timeout_ms) const {
  for (int i = 0; i < timeout_ms; i += 5) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testing_support
