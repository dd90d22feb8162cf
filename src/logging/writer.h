// The log writer: one thread that owns a descriptor and writes entries to it
// whole and in the order they were given, so that no caller ever waits for the
// descriptor. Plain C++ and POSIX; it knows nothing of event loops or coroutines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

struct WriterLimits {
  // An entry nobody waits for is dropped while this many bytes are queued.
  std::size_t max_queued_bytes = 1024 * 1024;
  // An entry that is waited for is refused while this many bytes are queued.
  // A sign-up's entry is at most about 33 KiB (8 KiB of address, each byte
  // escaped at worst to four), so this holds a hundred of the longest and tens
  // of thousands of usual ones: far more than a working log ever lags behind,
  // while the memory held for a log that has stopped stays a few MiB.
  std::size_t max_waited_bytes = 4 * 1024 * 1024;
};

// Called exactly once per entry with whether the entry was written whole.
using WrittenCallback = std::function<void(bool written)>;

// Completes a line as it is queued: called under the queue's lock, one call at
// a time, for each line that is queued and for no other, so that what it
// writes into the line (the log's time stamp) follows the order of the queue.
using QueueStamp = std::function<void(std::string& line)>;

class Writer {
 public:
  // Starts the thread that writes to `fd`; the descriptor stays the caller's.
  // Each line is handed to `stamp`, when given, as it is queued. A
  // descriptor that says EAGAIN (one set non-blocking by whoever shares it)
  // is waited for until it takes the rest. When a line is cut off by a failed
  // write, the next one starts with a line feed, so that it stands on a line
  // of its own.
  explicit Writer(int fd, WriterLimits limits = {}, QueueStamp stamp = {});
  // Writes what is queued (waiting for the descriptor as long as it takes),
  // then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `line` and returns at once. Dropped without notice when the queue
  // is full, as a line whose write fails is.
  void write(std::string line);

  // Queues `line`; `done` is called from the writer's thread once the line is
  // written whole (true) or its write failed (false), after every line queued
  // before it. When the queue already holds max_waited_bytes it is not queued
  // and `done(false)` is called at once, on the caller's thread.
  void write(std::string line, WrittenCallback done);

  // Queues `line` whatever the queue holds and waits up to `timeout` for it to
  // be written; returns whether it was, whole.
  bool write_and_wait(std::string line, std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::string line;
    WrittenCallback done;  // empty when nobody waits
  };
  // Queues `entry` (moving from it) unless `bound` bytes are already waiting;
  // false, with `entry` left as it was, when it is not queued.
  bool enqueue(Entry& entry, std::size_t bound);
  // Writes one line on the writer's thread; true when it went out whole.
  bool write_line(std::string_view line);
  void run();

  const int fd_;
  const WriterLimits limits_;
  const QueueStamp stamp_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;  // of the queued entries and the one being written
  bool stopping_ = false;
  // The writer thread's own: a failed write left a line without its line feed.
  bool line_open_ = false;
  std::thread thread_;
};

}  // namespace logging
