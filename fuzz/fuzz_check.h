// The invariant check of the fuzz targets: on failure it names the broken
// invariant and aborts, so libFuzzer keeps the input and the corpus replay
// fails. Only the fuzz targets include it; no project code depends on it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Checks `cond`; `what` says in words which invariant broke.
#define SRV_FUZZ_CHECK(cond, what)                                                                 \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n  check: %s\n", __FILE__, __LINE__, what, \
                   #cond);                                                                         \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)
