// Limits on open descriptors: the test process's own (a login shell on
// Debian gives a soft limit of 1024; a test that holds more client sockets
// than that raises its soft limit to the hard one first), and the server's,
// lowered for a test of what it does when descriptors run out.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace testing_support {

// Raises this process's soft RLIMIT_NOFILE to its hard limit when the soft one
// is below `needed`. Fails, naming both limits, when even the hard limit is
// below `needed` or the limit cannot be read or set.
::testing::AssertionResult ensure_open_files(std::size_t needed);

// Sets the soft open-files limit of process `pid` (of the same user, or any
// as root) to `soft` while it lives, and puts the old limit back when it
// goes. Only the soft limit, the one that binds: a lowered hard limit could
// not be raised again without CAP_SYS_RESOURCE. The server raises its soft
// limit to the hard one only at start-up, so to it this is a hard limit.
class LoweredFileLimit {
 public:
  LoweredFileLimit(pid_t pid, rlim_t soft);
  ~LoweredFileLimit();
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;

 private:
  pid_t pid_;
  rlimit original_{};
};

}  // namespace testing_support
