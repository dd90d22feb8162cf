#include "logging/writer.h"

#include <errno.h>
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

// One write(2) for the whole line unless the kernel takes only part of it;
// then the rest follows. False when a write fails before the end.
bool write_whole(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t w = ::write(fd, line.data(), line.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) die_by_sigpipe();
      return false;
    }
    line.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

Writer::Writer(int fd, WriterLimits limits) : fd_(fd), limits_(limits) {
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

void Writer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool written = write_whole(fd_, entry.line);
    if (entry.done) entry.done(written);
    lock.lock();
    queued_bytes_ -= entry.line.size();
  }
}

}  // namespace logging
