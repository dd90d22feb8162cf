#include "logging/writer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <utility>

namespace logging {
namespace {

// Network writes must never end the process, so SIGPIPE is blocked in every
// thread. A log pipe whose reader closed must still end it: on EPIPE the
// signal is unblocked, its default action restored, and raised.
[[noreturn]] void die_by_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(1);  // not reached: the default action of SIGPIPE ends the process
}

// Waits until `fd` takes bytes again; false when that cannot be waited for.
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// One write(2) for the whole line unless the kernel takes only part of it;
// then the rest follows. A descriptor that is full (EAGAIN, when someone has
// made it non-blocking) is waited for. Returns how many bytes went out: fewer
// than the line's when a write failed before its end.
std::size_t write_whole(int fd, std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w >= 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
    if (errno == EPIPE) die_by_sigpipe();
    break;
  }
  return done;
}

}  // namespace

Writer::Writer(int fd, WriterLimits limits, QueueStamp stamp)
    : fd_(fd), limits_(limits), stamp_(std::move(stamp)) {
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool Writer::enqueue(Entry& entry, std::size_t bound) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_bytes_ >= bound) return false;
    if (stamp_) stamp_(entry.line);
    queued_bytes_ += entry.line.size();
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
  return true;
}

void Writer::write(std::string line) {
  Entry entry{std::move(line), {}};
  enqueue(entry, limits_.max_queued_bytes);
}

void Writer::write(std::string line, WrittenCallback done) {
  Entry entry{std::move(line), std::move(done)};
  if (!enqueue(entry, limits_.max_waited_bytes)) entry.done(false);
}

bool Writer::write_and_wait(std::string line, std::chrono::milliseconds timeout) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool written = false;
  };
  // Shared with the writer's thread, which may finish the line after the wait gave up.
  auto outcome = std::make_shared<Outcome>();
  Entry entry{std::move(line), [outcome](bool written) {
                std::lock_guard<std::mutex> l(outcome->mutex);
                outcome->finished = true;
                outcome->written = written;
                outcome->changed.notify_all();
              }};
  // Queued whatever the queue holds.
  enqueue(entry, std::numeric_limits<std::size_t>::max());
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->changed.wait_for(lock, timeout, [&] { return outcome->finished; });
  return outcome->written;
}

bool Writer::write_line(std::string_view line) {
  // The line a failed write cut off is ended first, so that this one is not
  // read as its rest.
  if (line_open_) line_open_ = write_whole(fd_, "\n") == 0;
  if (line_open_) return false;
  const std::size_t written = write_whole(fd_, line);
  if (written == line.size()) return true;
  line_open_ = written > 0 && line[written - 1] != '\n';
  return false;
}

void Writer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool written = write_line(entry.line);
    if (entry.done) entry.done(written);
    lock.lock();
    queued_bytes_ -= entry.line.size();
  }
}

}  // namespace logging
