// Lexical work on percent-encoded URL paths for the route table: cleaning and
// comparing one segment with a pattern's literal. Escapes are never decoded
// while cleaning, so "%2F" is no separator and "%2e%2e" no parent segment.
// Plain string functions; no I/O, no HTTP types.
#pragma once

#include <string>
#include <string_view>

#include "base/url_path.h"

namespace router {

// The canonical form of a request path (base/url_path.h): a trailing "/" is
// kept, since "/a/" and "/a" are different routes.
inline std::string clean_path(std::string_view path) {
  return base::clean_path(path, base::TrailingSlash::kKeep);
}

// True when clean_path(path) == path, without allocating.
using base::is_clean_path;

// True when the path segment `encoded` (no "/" in it) equals `literal` byte for
// byte once its escapes are decoded. A segment holding a malformed escape is
// compared as it stands. Allocation-free.
bool segment_matches(std::string_view encoded, std::string_view literal);

}  // namespace router
