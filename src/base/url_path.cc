#include "base/url_path.h"

#include <algorithm>

namespace base {

std::string clean_path(std::string_view path, TrailingSlash trailing) {
  if (path.empty()) return "/";
  const bool keep_slash = trailing == TrailingSlash::kKeep && path.back() == '/';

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
  if (keep_slash && out.size() > 1) out.push_back('/');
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

}  // namespace base
