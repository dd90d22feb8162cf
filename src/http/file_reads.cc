// The reads without waiting, the residency check and the worker threads that
// take the reads which must wait. The workers start with the first such read
// and live as long as the process.
#include "http/file_reads.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace http {
namespace {

// Enough for two clients reading cold files and a third reading a cold
// range at once; a read that finds every worker busy waits in the queue,
// keeping only its own connection waiting.
constexpr int kWorkers = 4;

class Workers {
 public:
  static Workers& get() {
    static Workers* workers = new Workers;  // never destroyed: workers may run until exit
    return *workers;
  }

  void run(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  Workers() {
    // Threads inherit the caller's signal mask: a loop thread's, which blocks
    // what the process handles elsewhere.
    for (int i = 0; i < kWorkers; ++i) std::thread([this] { work(); }).detach();
  }

  [[noreturn]] void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
};

// RWF_NOWAIT refused: the file system cannot say whether a read would wait
// (EOPNOTSUPP), or the kernel knows no such flag or call.
bool nowait_refused(int err) {
  return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// pread(2) until `length` bytes came, the file ended or a read failed.
std::size_t read_plainly(int fd, std::uint64_t offset, std::size_t length, char* to) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, to + got, length - got, static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

// One read without waiting: the count, or -1 with errno.
ssize_t read_without_waiting(int fd, std::uint64_t offset, std::size_t length, char* to) {
  iovec iov{to, length};
  return ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
}

std::uint64_t page_size() {
  static const auto size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// cachestat(2), new in Linux 6.5; the number is the same on every architecture.
constexpr long kCachestat = 451;
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cache;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};
std::atomic<bool> no_cachestat{false};

}  // namespace

NowRead read_now(int fd, std::uint64_t offset, std::size_t length, char* to) {
  NowRead r;
  while (r.got < length) {
    const ssize_t n = read_without_waiting(fd, offset + r.got, length - r.got, to + r.got);
    if (n > 0) {
      // A short count is what was in memory, or the end of the file: the
      // next try tells which.
      r.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      r.done = false;
      break;
    }
    if (nowait_refused(errno))
      r.got += read_plainly(fd, offset + r.got, length - r.got, to + r.got);
    break;
  }
  return r;
}

Task<std::size_t> read_elsewhere(int fd, std::uint64_t offset, std::size_t length, char* to) {
  const std::size_t got =
      co_await await_callback<std::size_t>([=](std::function<void(std::size_t)> deliver) {
        Workers::get().run(
            [=, deliver = std::move(deliver)] { deliver(read_plainly(fd, offset, length, to)); });
      });
  co_return got;
}

namespace {
// The rest of a read_file of which `got` bytes came from memory.
Task<std::size_t> read_rest(int fd, std::uint64_t offset, std::size_t length, char* to,
                            std::size_t got) {
  const std::size_t rest = co_await read_elsewhere(fd, offset + got, length - got, to + got);
  co_return got + rest;
}
}  // namespace

Task<std::size_t> read_file(int fd, std::uint64_t offset, std::size_t length, char* to) {
  const NowRead now = read_now(fd, offset, length, to);
  if (now.done) return Task<std::size_t>::ready(now.got);
  return read_rest(fd, offset, length, to, now.got);
}

bool in_memory(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (!no_cachestat.load(std::memory_order_relaxed)) {
    const CachestatRange range{offset, length};
    Cachestat stat{};
    if (::syscall(kCachestat, fd, &range, &stat, 0) == 0) {
      const std::uint64_t page = page_size();
      const std::uint64_t pages = (offset + length - 1) / page - offset / page + 1;
      if (stat.cache < pages) return false;
      // Pages still being read count as there: the last one, read without
      // waiting, tells whether the reads have come in.
      return detail::in_memory_by_probe(fd, offset + length - 1, 1);
    }
    if (errno != ENOSYS && errno != EPERM) return true;
    no_cachestat.store(true, std::memory_order_relaxed);
  }
  return detail::in_memory_by_probe(fd, offset, length);
}

bool detail::in_memory_by_probe(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  for (const std::uint64_t at : {offset, offset + length - 1}) {
    char byte;
    while (read_without_waiting(fd, at, 1, &byte) < 0) {
      if (errno == EAGAIN) return false;
      if (errno != EINTR) return true;  // cannot tell, or the read fails anyway
    }
  }
  return true;
}

Task<void> bring_into_memory(int fd, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t ahead) {
  co_await await_callback<bool>([=](std::function<void(bool)> deliver) {
    Workers::get().run([=, deliver = std::move(deliver)] {
      // All of it is asked for at once, then waited for: sendfile(2) to
      // /dev/null takes each page once it is read, without copying it.
      ::readahead(fd, static_cast<off64_t>(offset), length + ahead);
      static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      auto at = static_cast<off_t>(offset);
      const auto end = static_cast<off_t>(offset + length);
      while (null_fd >= 0 && at < end) {
        const ssize_t n = ::sendfile(null_fd, fd, &at, static_cast<std::size_t>(end - at));
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      }
      deliver(true);
    });
  });
}

}  // namespace http
