// The path of a static asset as the file server reads it: the decoded path
// below the static prefix cleaned into the name to open, the refusal of names
// that are no UTF-8, and the segments and relative links of its redirects.
// Plain string functions; no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/url_path.h"

namespace assets::detail {

// The cleaned form of a decoded path below the static prefix (base/url_path.h):
// a trailing "/" is dropped (except for "/" itself): the result names what to
// open, file or directory alike.
inline std::string clean_path(std::string_view path) {
  return base::clean_path(path, base::TrailingSlash::kDrop);
}

// The name to open below the root for an asset path: clean_path(asset_path)
// without its leading "/". A path that is clean already (the usual request)
// gives a view into `asset_path`; any other is cleaned into `storage`, and the
// view points there.
std::string_view file_name(std::string_view asset_path, std::string& storage);

// file_name for an asset path known to be clean (base::is_clean_path): the
// view into `clean_asset_path` without its leading "/" and a trailing "/".
std::string_view clean_file_name(std::string_view clean_asset_path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using base::is_valid_utf8;

// What follows the final "/" once trailing slashes are removed; "/" when
// nothing is left. The view points into `asset_path`.
std::string_view last_segment(std::string_view asset_path);

// A name as a relative URL path: percent-encoded, with "./" in front when the
// part before its first "/" holds a ":" (it would read as a scheme otherwise).
std::string relative_link(std::string_view name);

}  // namespace assets::detail
