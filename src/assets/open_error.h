// The answer a failure to open or examine a static file gets: 404, 403 or
// 500, from the errno and, for ENOTDIR, a walk of the path's components.
#pragma once

#include <string_view>

namespace assets::detail {

struct ErrorAnswer {
  int status;
  std::string_view message;
  bool operator==(const ErrorAnswer&) const = default;
};

// The answer for an `err` from opening or examining `root`/`file_name`
// ("" names the root). Not found (ENOENT), and ENOTDIR when a non-directory
// is met on the way, give 404; a denied permission 403; anything else (no
// descriptor left, a name too long, a loop of symbolic links) 500.
ErrorAnswer classify_open_error(int err, std::string_view root, std::string_view file_name);

}  // namespace assets::detail
