// The log writer: entries leave whole and in order, waiting callers learn
// whether their entry was written, a stuck descriptor costs callers nothing
// but the bounded queue, and a fatal entry follows what was queued before it.
#include "logging/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace {

using namespace std::chrono_literals;

// A scratch file that is unlinked as soon as it is made, so that nothing of it
// stays behind however the process ends (a death test's child ends by _Exit).
struct ScratchFile {
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string name =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velmora-log-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
  }
  ~ScratchFile() { ::close(fd); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::string contents() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int fd;
};

TEST(MakeEntry, StampThenMessageThenOneLineFeed) {
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  const struct {
    const char* message;
    const char* text;  // what follows the stamp
  } cases[] = {
      {"hello", "hello\n"}, {"ends in a line feed\n", "ends in a line feed\n"}, {"", "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string entry = logging::make_entry(c.message);
    ASSERT_GE(entry.size(), 20u);
    EXPECT_TRUE(std::regex_match(entry.substr(0, 20), stamp)) << entry;
    EXPECT_EQ(entry.substr(20), c.text);
  }
}

// Threads logging at once, some waiting for their entries, some not: every
// entry arrives whole, each thread's in its order, each wait is answered true.
TEST(Writer, ConcurrentEntriesLeaveWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  ScratchFile file;
  std::atomic<int> written{0}, failed{0};
  {
    // Bounds far above what is logged here: no entry may be dropped.
    logging::Writer writer(file.fd, {64 << 20, 64 << 20});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Long enough that a torn write would show.
          std::string line = std::to_string(t) + " " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(100 + 37 * i), 'x') + "\n";
          if (i % 2 == 0) {
            writer.write(std::move(line));
          } else {
            writer.write(std::move(line), [&](bool ok) { ++(ok ? written : failed); });
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(written, kThreads * kEach / 2);
  EXPECT_EQ(failed, 0);
  std::istringstream in(file.contents());
  std::vector<int> next(kThreads, 0);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[2] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %1s", &t, &i, rest), 3) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "thread " << t;
    EXPECT_EQ(line.size(), std::to_string(t).size() + std::to_string(i).size() + 2 +
                               static_cast<std::size_t>(100 + 37 * i));
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// A waiting caller learns whether its entry was written whole: an error, or a
// short write whose rest cannot follow, is a failure. Each row runs in a child
// process, whose file size limit it may set.
TEST(WriterDeathTest, WaitersLearnWhetherTheirEntryWasWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    const char* path;
    rlim_t size_limit;  // 0: none
    bool written;
  } cases[] = {
      {"regular_file", nullptr, 0, true},
      {"full_disk", "/dev/full", 0, false},
      // The kernel takes the first 100 bytes, then refuses the rest (EFBIG).
      {"short_write_then_error", nullptr, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    const auto child = [&] {
      int fd = file.fd;
      if (c.path != nullptr) fd = ::open(c.path, O_WRONLY);
      if (c.size_limit != 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{c.size_limit, c.size_limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
      }
      std::atomic<int> outcome{-1};
      {
        logging::Writer writer(fd);
        writer.write(std::string(300, 'r') + "\n", [&](bool ok) { outcome = ok ? 1 : 0; });
      }
      std::_Exit(outcome == (c.written ? 1 : 0) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

// A line cut off by a failed write must not swallow the next: once the
// descriptor takes bytes again, the next entry starts on a line of its own.
// The file size limit cuts the first entry after 100 bytes; its callback, on
// the writer's thread, lifts the limit before the second is written.
TEST(WriterDeathTest, EntryAfterACutOffLineStartsALineOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    ScratchFile file;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit low{100, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &low);
    std::atomic<int> first{-1}, second{-1};
    {
      logging::Writer writer(file.fd);
      writer.write(std::string(300, 'r') + "\n", [&](bool ok) {
        first = ok ? 1 : 0;
        ::setrlimit(RLIMIT_FSIZE, &saved);
      });
      writer.write("next\n", [&](bool ok) { second = ok ? 1 : 0; });
    }
    const bool ok =
        first == 0 && second == 1 && file.contents() == std::string(100, 'r') + "\nnext\n";
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// O_NONBLOCK belongs to the open pipe, so whoever shares it may set it. A full
// pipe then says EAGAIN: the writer waits for room and goes on, and a reader
// that keeps up, however slowly, gets every entry whole and in order.
TEST(Writer, NonBlockingDescriptorIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string drained;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      drained.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kEntries = 12;
  std::atomic<int> written{0}, failed{0};
  std::string want;
  {
    logging::Writer writer(fds[1]);
    for (int i = 0; i < kEntries; ++i) {
      // Twice the pipe: each entry finds it full at least once.
      std::string line = std::to_string(i) + std::string(8191, 'n') + "\n";
      want += line;
      if (i % 3 == 0) {
        writer.write(std::move(line));
      } else {
        writer.write(std::move(line), [&](bool ok) { ++(ok ? written : failed); });
      }
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(written, kEntries - kEntries / 3);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(drained == want) << drained.size() << " bytes drained of " << want.size();
}

// On a pipe nobody reads, callers never block: past the bounds an entry nobody
// waits for is dropped and a waited-for one refused at once. Once the pipe
// drains, what was queued follows in order, and its waiters hear true.
TEST(Writer, StuckDescriptorCostsCallersOnlyTheBoundedQueue) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const logging::WriterLimits limits{/*max_queued_bytes=*/16 * 1024,
                                     /*max_waited_bytes=*/40 * 1024};
  const std::string block(8191, 'b');
  // Atomic: the pipe that orders the writes and the reads is unseen by TSan.
  std::array<std::atomic<int>, 8> outcomes;
  for (auto& o : outcomes) o = -1;
  const auto seen = [&] {
    std::vector<int> v;
    for (const auto& o : outcomes) v.push_back(o);
    return v;
  };
  std::string drained;
  std::thread reader;
  {
    logging::Writer writer(fds[1], limits);
    // 8 KiB entries: the first fills the pipe and blocks the writer's thread.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      writer.write(std::to_string(i) + block + "\n",
                   [&outcomes, i](bool ok) { outcomes[i] = ok ? 1 : 0; });
    }
    writer.write("dropped: the queue is past its bound for such entries\n");
    // Five entries fit below 40 KiB; the rest were refused on this thread.
    EXPECT_EQ(seen(), (std::vector<int>{-1, -1, -1, -1, -1, 0, 0, 0}));
    EXPECT_FALSE(writer.write_and_wait("last\n", 50ms));
    reader = std::thread([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        drained.append(buf, static_cast<std::size_t>(n));
      }
    });
  }  // the writer finishes what is queued
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(seen(), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0}));
  std::string want;
  for (int i = 0; i < 5; ++i) want += std::to_string(i) + block + "\n";
  EXPECT_EQ(drained, want + "last\n");
}

TEST(LogDeathTest, FatalWritesAfterWhatWasQueuedAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logging::log("first entry");
        logging::fatal("last words");
      },
      ::testing::ExitedWithCode(1), "first entry\n[0-9/: ]+last words\n");
}

}  // namespace
