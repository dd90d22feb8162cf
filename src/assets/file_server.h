// The file server's pieces that need no HTTP: path cleaning, the refusal of
// names that are no UTF-8, the redirect targets, directory reading and the
// listing page, and the mapping of open(2)/fstat(2) failures to answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using base::is_valid_utf8;

// What follows the final "/" once trailing slashes are removed; "/" when
// nothing is left. The view points into `asset_path`.
std::string_view last_segment(std::string_view asset_path);

// A name as a relative URL path: percent-encoded, with "./" in front when the
// part before its first "/" holds a ":" (it would read as a scheme otherwise).
std::string relative_link(std::string_view name);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry's own type: a symbolic link is never a directory here
  bool operator==(const DirEntry&) const = default;
};

// Every entry of the open directory `dir_fd` but "." and "..", unsorted. The
// error's message is the system's text for the failure ("Invalid argument").
base::Result<std::vector<DirEntry>> read_directory(int dir_fd);

// The listing page of a directory, made in pieces so that a large directory's
// page never exists whole: only the entries, sorted by name byte by byte,
// stay in memory while the page goes out.
class ListingPage {
 public:
  explicit ListingPage(std::vector<DirEntry> entries);

  // Replaces `out` with the next lines of the page: at least `min_bytes` of
  // them unless the page ends first. `out` comes back empty once the page is
  // done.
  void next(std::string& out, std::size_t min_bytes);

 private:
  enum class Stage { kHead, kEntries, kDone };
  std::vector<DirEntry> entries_;
  std::size_t next_entry_ = 0;
  Stage stage_ = Stage::kHead;
};

// The whole listing page for `entries`.
std::string render_listing(std::vector<DirEntry> entries);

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
