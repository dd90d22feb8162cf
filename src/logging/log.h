// The process log on standard error: each entry is "YYYY/MM/DD HH:MM:SS " in
// local time, then the message, then a line feed unless the message ends in
// one. An entry is composed apart and written under one lock (one write(2),
// more only when the kernel takes part of it), so entries from concurrent
// requests never interleave.
#pragma once

#include <string_view>

namespace logging {

// Writes one entry. A write that fails is lost, except on a standard error
// pipe whose reader has gone: then the process ends by SIGPIPE.
void log(std::string_view message);

// Writes one entry and ends the process with exit status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// Call once at start-up, before threads: loads the local time zone (tzset), so
// the time stamps follow TZ. Nothing else; the broken standard error pipe is
// dealt with by each write (see log()).
void init();

}  // namespace logging
