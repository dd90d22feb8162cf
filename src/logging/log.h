// The process log on standard error: each entry is "YYYY/MM/DD HH:MM:SS " in
// local time (when it was queued: the stamps follow the order of the lines),
// then the message, then a line feed unless the message ends in one. Entries
// leave in order through one writer thread (logging/writer.h) that alone
// writes to standard error, one write(2) per entry unless the kernel takes part
// of it, so entries never interleave and a slow or stuck standard error never
// holds up the caller.
#pragma once

#include <string>
#include <string_view>

#include "logging/writer.h"

namespace logging {

// Queues one entry and returns at once. The entry is lost without notice when
// its write fails or when the queue is full (1 MiB behind), except on a
// standard error pipe whose reader has gone: then the process ends by SIGPIPE.
void log(std::string_view message);

// Queues one entry that is a record, such as a sign-up, whose loss the caller
// must know of. `done` is called exactly once: from the writer's thread, true
// once the entry is written whole and false when its write failed; or with
// false at once on the caller's thread, not queued, when 4 MiB are already
// waiting to be written or when the process was started without a standard
// error (see init()).
void log_record(std::string_view message, WrittenCallback done);

// Queues one entry and waits until it is written (after those queued before
// it), for at most two seconds when standard error is stuck. For start-up and
// other code off the event loops, where an entry must be out before what
// follows, such as the start-up line before the listener accepts.
void log_and_wait(std::string_view message);

// Writes one entry as log_and_wait() does, then ends the process with exit
// status 1 (without the entry when it was not written within the two seconds).
[[noreturn]] void fatal(std::string_view message);

// What descriptor 2 was when the process started.
enum class StandardError {
  kOpen,
  // Closed; /dev/null now holds the number so that nothing else can take it.
  // Lines go there, and a record, having nowhere to go, is refused.
  kWasClosed,
};

// Call once at start-up, before threads: loads the local time zone (tzset), so
// the time stamps follow TZ, and notes what standard error is.
void init(StandardError standard_error);

// The entry of `message` as it is written, stamped with the current local time.
std::string make_entry(std::string_view message);

}  // namespace logging
