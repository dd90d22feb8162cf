// A count of the test binary's heap allocations (operator new), for tests
// that check a path allocates nothing. Linking this in replaces the global
// operator new and delete of the binary; the count only moves while switched on.
#pragma once

namespace testing_support {

// Switches the count on or off; it keeps its value in between.
void count_allocations(bool on);

// The allocations counted so far.
long allocations_counted();

}  // namespace testing_support
