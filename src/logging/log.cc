#include "logging/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace logging {
namespace {

// "YYYY/MM/DD HH:MM:SS ": the stamp's size for years of four digits.
constexpr std::size_t kStampSize = 20;

// Writes the stamp of `t` into `out`; returns its size.
std::size_t format_stamp(time_t t, char (&out)[32]) {
  struct tm tm;
  localtime_r(&t, &tm);
  const int n = std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return static_cast<std::size_t>(n);
}

// The entry of `message` with room for its stamp in front.
std::string compose(std::string_view message) {
  std::string line;
  line.reserve(kStampSize + message.size() + 1);
  line.append(kStampSize, ' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

// Puts `stamp` in the room compose() left at the start of `line`.
void put_stamp(std::string& line, std::string_view stamp) {
  if (stamp.size() == kStampSize) {
    stamp.copy(line.data(), kStampSize);
  } else {
    line.replace(0, kStampSize, stamp);
  }
}

// Stamps the entries of standard error as they are queued, under the queue's
// lock: the time is read in queue order, so it never goes back from one line
// to the next (unless the clock itself is set back). The text is made again
// only when the second changes.
class QueueOrderStamp {
 public:
  void operator()(std::string& line) {
    const time_t now = time(nullptr);
    if (now != second_) {
      size_ = format_stamp(now, text_);
      second_ = now;
    }
    put_stamp(line, std::string_view(text_, size_));
  }

 private:
  time_t second_ = -1;
  char text_[32] = {};
  std::size_t size_ = 0;
};

// Started by the first entry; it lives as long as the process, which only
// ends by exiting.
Writer& standard_error() {
  static Writer* const writer = new Writer(STDERR_FILENO, {}, QueueOrderStamp{});
  return *writer;
}

// Set by init() before any thread runs, only read afterwards.
bool records_refused = false;

// How long log_and_wait() and fatal() wait for a stuck standard error.
constexpr std::chrono::milliseconds kMaxWait{2000};

}  // namespace

std::string make_entry(std::string_view message) {
  std::string line = compose(message);
  char stamp[32];
  const std::size_t n = format_stamp(time(nullptr), stamp);
  put_stamp(line, std::string_view(stamp, n));
  return line;
}

void log(std::string_view message) {
  standard_error().write(compose(message));
}

void log_record(std::string_view message, WrittenCallback done) {
  if (records_refused) {
    done(false);
    return;
  }
  standard_error().write(compose(message), std::move(done));
}

void log_and_wait(std::string_view message) {
  standard_error().write_and_wait(compose(message), kMaxWait);
}

void fatal(std::string_view message) {
  log_and_wait(message);
  _exit(1);
}

void init(StandardError standard_error) {
  tzset();
  records_refused = standard_error == StandardError::kWasClosed;
}

}  // namespace logging
