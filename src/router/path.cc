/*
 * Matches a segment by decoding it in step with the literal, one byte at a time.
 */
#include "router/path.h"

#include "base/percent.h"

namespace router {

bool segment_matches(std::string_view encoded, std::string_view literal) {
  if (encoded.find('%') == std::string_view::npos || !base::has_valid_percent_escapes(encoded)) {
    return encoded == literal;
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i, ++j) {
    char c = encoded[i];
    if (c == '%') {
      c = base::percent_escaped_byte(encoded, i);
      // Skips the two hex digits: in "a%20b", i goes from 1 to 4 while j goes from 1 to 2.
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

}  // namespace router
