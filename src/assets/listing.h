// Directory listings: the entries of an open directory and the HTML page that
// links them. Knows no HTTP; the static route sends the page.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace assets::detail {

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

}  // namespace assets::detail
