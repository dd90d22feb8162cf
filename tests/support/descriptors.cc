#include "support/descriptors.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

::testing::AssertionResult ensure_open_files(std::size_t needed) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return ::testing::AssertionFailure() << "getrlimit(RLIMIT_NOFILE): " << std::strerror(errno);
  }
  // RLIM_INFINITY is the largest value, so these comparisons hold for it too.
  if (rl.rlim_cur >= needed) return ::testing::AssertionSuccess();
  if (rl.rlim_max < needed) {
    return ::testing::AssertionFailure()
           << "this test holds " << needed << " descriptors, but the hard limit of open files is "
           << rl.rlim_max << " (soft " << rl.rlim_cur << "); raise it, e.g. ulimit -Hn " << needed
           << " as root or LimitNOFILE in the service that runs the tests";
  }
  const rlim_t soft = rl.rlim_cur;
  // An unlimited hard limit cannot be the soft one (the kernel caps it at its
  // nr_open): take what the test needs then.
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(needed) : rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return ::testing::AssertionFailure() << "raising the soft limit of open files from " << soft
                                         << " to " << rl.rlim_cur << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

LoweredFileLimit::LoweredFileLimit(pid_t pid, rlim_t soft) : pid_(pid) {
  EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &original_), 0) << std::strerror(errno);
  const rlimit lowered{soft, original_.rlim_max};
  EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
}

LoweredFileLimit::~LoweredFileLimit() {
  EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original_, nullptr), 0) << std::strerror(errno);
}

}  // namespace testing_support
