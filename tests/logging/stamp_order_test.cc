// The log's time stamps follow the order of its lines. This binary brings its
// own time() and localtime_r(), which take precedence over the C library's
// and pass through to them until a test takes over the clock: then time()
// counts up by one second per call, and the first localtime_r() call is held
// until another entry has been logged (or half a second has passed). An
// entry stamped before it is queued is then overtaken by a later one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace {

struct FakeClock {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  time_t next = 0;    // what time() gives next while armed
  bool read = false;  // time() was called while armed
  bool held = false;  // a localtime_r() call has been held
  bool released = false;
};

FakeClock& fake_clock() {
  static FakeClock clock;
  return clock;
}

}  // namespace

extern "C" time_t time(time_t* out) {
  FakeClock& c = fake_clock();
  time_t now;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.armed) {
      now = c.next++;
      c.read = true;
      c.changed.notify_all();
    } else {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      now = ts.tv_sec;
    }
  }
  if (out != nullptr) *out = now;
  return now;
}

extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) {
  using Real = struct tm* (*)(const time_t*, struct tm*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "localtime_r"));
  FakeClock& c = fake_clock();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.armed && !c.held) {
      c.held = true;
      c.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return c.released; });
    }
  }
  return real(t, out);
}

namespace {

// Two entries logged at once: the first reads the clock and is held, the
// second reads it a second later and is logged meanwhile. Whatever order they
// leave in, the stamps must not go back.
TEST(LogStamps, FollowTheOrderOfTheLines) {
  const char* dir = std::getenv("TMPDIR");
  std::string name =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velmora-stamps-XXXXXX";
  const int file = ::mkstemp(name.data());
  ASSERT_GE(file, 0);
  ::unlink(name.c_str());
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  logging::log_and_wait("before");  // the log's writer is running by now
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);

  FakeClock& c = fake_clock();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.armed = true;
    c.next = 1700000000;
  }
  std::thread first([] { logging::log("first"); });
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    ASSERT_TRUE(c.changed.wait_for(lock, std::chrono::seconds(10), [&] { return c.read; }));
  }
  std::thread second([&] {
    logging::log("second");
    std::lock_guard<std::mutex> lock(c.mutex);
    c.released = true;
    c.changed.notify_all();
  });
  first.join();
  second.join();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.armed = false;
  }
  logging::log_and_wait("after");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string log;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(file, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0) {
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(file);
  std::istringstream in(log);
  std::vector<std::string> stamps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with(" first") || line.ends_with(" second")) stamps.push_back(line.substr(0, 19));
  }
  ASSERT_EQ(stamps.size(), 2u) << log;
  EXPECT_LE(stamps[0], stamps[1]) << log;
}

}  // namespace
