#include "logging/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace logging {
namespace {

// Started by the first entry; it lives as long as the process, which only
// ends by exiting.
Writer& standard_error() {
  static Writer* const writer = new Writer(STDERR_FILENO);
  return *writer;
}

// How long log_and_wait() and fatal() wait for a stuck standard error.
constexpr std::chrono::milliseconds kMaxWait{2000};

}  // namespace

std::string make_entry(std::string_view message) {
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
  return line;
}

void log(std::string_view message) {
  standard_error().write(make_entry(message));
}

void log_record(std::string_view message, WrittenCallback done) {
  standard_error().write(make_entry(message), std::move(done));
}

void log_and_wait(std::string_view message) {
  standard_error().write_and_wait(make_entry(message), kMaxWait);
}

void fatal(std::string_view message) {
  log_and_wait(message);
  _exit(1);
}

void init() {
  tzset();
}

}  // namespace logging
