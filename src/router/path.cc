#include "router/path.h"

#include <algorithm>

#include "base/percent.h"

namespace router {

std::string clean_path(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing_slash = path.back() == '/';

  // `out` always starts with "/"; each kept segment is appended as "/seg", so
  // dropping the last one means cutting back to its slash.
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to remove: ".." cannot climb above "/".
      const std::size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  if (trailing_slash && out.size() > 1) out.push_back('/');
  return out;
}

bool is_clean_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the leading "/" must be a real name; only the last may
  // be empty (a trailing slash, or the root itself).
  std::size_t i = 1;
  while (true) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, end - i);
    if (end == path.size()) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
}

bool segment_matches(std::string_view encoded, std::string_view literal) {
  if (encoded.find('%') == std::string_view::npos || !base::has_valid_percent_escapes(encoded)) {
    return encoded == literal;
  }
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i, ++j) {
    char c = encoded[i];
    if (c == '%') {
      c = base::percent_escaped_byte(encoded, i);
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

}  // namespace router
