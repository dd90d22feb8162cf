// Starts the real `velmora` binary for end-to-end tests: in a working
// directory of the test's choosing, on a free loopback port, with its log on
// standard error captured to a file. The process is killed when the object
// dies, and when the test process does (it gets SIGKILL as its parent ends).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// This test process's scratch directory, below which TempDir and the server
// logs live: made on first use, removed when the process ends, even by a crash
// or a kill.
const std::string& scratch_root();

// A fresh temporary directory in scratch_root(), removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/rel, creating parent directories.
  void write(const std::string& rel, const std::string& content) const;
  void mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

// A port that was free a moment ago.
int free_port();

// Whether a TCP connection to 127.0.0.1:`port` is accepted right now.
bool port_accepts(int port);

// Who the server runs as: the user running the tests, or (when that is root)
// the unprivileged user of support/unprivileged.h, for whom permission bits
// bind. The working directory must then be traversable by that user.
enum class RunAs { kTestUser, kUnprivileged };

class ServerProcess {
 public:
  // Starts the server binary in `workdir` with PORT set to `port_text` (when
  // empty, a free port is chosen and used) and the extra environment `env`.
  // Waits until the port accepts connections (unless `wait_ready` is false).
  // `binary` replaces server_binary() when given. `passed_fd`, when not -1, is
  // handed to the server as its descriptor 3 (socket activation); an env value
  // "<pid>" is replaced by the server's own process id (for LISTEN_PID).
  explicit ServerProcess(const std::string& workdir, std::string port_text = "",
                         std::map<std::string, std::string> env = {}, bool wait_ready = true,
                         RunAs run_as = RunAs::kTestUser, std::string binary = "",
                         int passed_fd = -1);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the server wrote to standard error so far.
  std::string log() const;
  // Waits up to `timeout_ms` for the process to exit; returns its wait status, or -1 on timeout.
  int wait_exit(int timeout_ms);
  // Waits until log() contains `needle` (up to `timeout_ms`); returns whether it did.
  bool wait_log(const std::string& needle, int timeout_ms = 5000) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
  bool exited_ = false;
};

// A KiB field of the /proc status of process `pid` ("VmRSS", "VmHWM"), or -1
// when it cannot be read.
long status_kib(pid_t pid, const std::string& field);

// The resident set of process `pid` in KiB (VmRSS), or -1 when it cannot be read.
long rss_kib(pid_t pid);

// What the open descriptors of process `pid` lead to, as /proc/PID/fd shows
// them ("/tmp/x/static/a.css", "socket:[123]", "/tmp/x/old (deleted)").
std::vector<std::string> descriptor_targets(pid_t pid);

// Waits up to `timeout_ms` until no descriptor of process `pid` leads to a
// path that begins with `prefix`; returns whether that came to pass.
bool wait_until_no_descriptor_below(pid_t pid, const std::string& prefix, int timeout_ms);

// The path of the server binary under test.
std::string server_binary();

}  // namespace testing_support
