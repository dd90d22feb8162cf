// Lexical work on percent-encoded URL paths for the route table: cleaning and
// comparing one segment with a pattern's literal. Escapes are never decoded
// while cleaning, so "%2F" is no separator and "%2e%2e" no parent segment.
// Plain string functions; no I/O, no HTTP types.
#pragma once

#include <string>
#include <string_view>

namespace router {

// The canonical form of `path`: "/" for an empty path, a leading "/" added when
// missing, runs of slashes folded, "." segments removed, ".." segments removed
// with the segment before them (never climbing above "/"), and a trailing "/"
// kept when the input had one.
std::string clean_path(std::string_view path);

// True when clean_path(path) == path; allocation-free, so the common request
// whose path is already canonical costs no copy.
bool is_clean_path(std::string_view path);

// True when the path segment `encoded` (no "/" in it) equals `literal` byte for
// byte once its escapes are decoded. A segment holding a malformed escape is
// compared as it stands. Allocation-free.
bool segment_matches(std::string_view encoded, std::string_view literal);

}  // namespace router
