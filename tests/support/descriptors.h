// The test process's own limit on open descriptors. A login shell on Debian
// gives a soft limit of 1024; a test that holds more client sockets than that
// raises its soft limit to the hard one first.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace testing_support {

// Raises this process's soft RLIMIT_NOFILE to its hard limit when the soft one
// is below `needed`. Fails, naming both limits, when even the hard limit is
// below `needed` or the limit cannot be read or set.
::testing::AssertionResult ensure_open_files(std::size_t needed);

}  // namespace testing_support
