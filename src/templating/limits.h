// The limits of parsing and executing templates and their defaults, written
// here once: the set takes them (template_set.h) and hands each to the part
// that enforces it, the parser (max_nesting) and the escaping analysis and
// execution (max_call_depth).
#pragma once

#include <cstdint>

namespace templating {

// Limits of parsing and execution; exceeding one is an error, never a crash.
struct Limits {
  std::uint32_t max_nesting = 200;      // nested control actions and parentheses in a file
  std::uint32_t max_call_depth = 1000;  // nested {{template}} calls
};

}  // namespace templating
