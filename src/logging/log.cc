#include "logging/log.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace logging {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Network writes must never end the process, so SIGPIPE is blocked in every
// thread. A standard error pipe whose reader closed must still end it: on EPIPE
// the signal is unblocked, its default action restored, and raised.
[[noreturn]] void die_by_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(1);  // not reached: the default action of SIGPIPE ends the process
}

void write_entry(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(log_mutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) die_by_sigpipe();
      return;  // lost without notice
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void log(std::string_view message) {
  write_entry(message);
}

void fatal(std::string_view message) {
  write_entry(message);
  _exit(1);
}

void init() {
  tzset();
}

}  // namespace logging
