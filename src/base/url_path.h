// Lexical cleaning of URL paths, for the route table (on the encoded path) and
// the file server (on the decoded path below its prefix). Bytes only: escapes
// are never decoded here, so "%2F" is no separator and "%2e%2e" no parent
// segment. Depends on nothing.
#pragma once

#include <string>
#include <string_view>

namespace base {

// What cleaning does with a trailing "/". The router keeps it: "/a/" and "/a"
// are different paths to route. The file server drops it: it wants the name
// to open, and looks at the request's own slash when it picks a redirect.
enum class TrailingSlash { kKeep, kDrop };

// The canonical form of `path`: "/" for an empty path, a leading "/" added when
// missing, runs of slashes folded, "." segments removed, ".." segments removed
// with the segment before them (never climbing above "/"), and a trailing "/"
// kept or dropped as `trailing` says. "/" itself stays "/" either way.
std::string clean_path(std::string_view path, TrailingSlash trailing);

// True when clean_path(path, TrailingSlash::kKeep) == path; allocation-free,
// so the common request whose path is already canonical costs no copy.
bool is_clean_path(std::string_view path);

}  // namespace base
