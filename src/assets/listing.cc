// Directories are read with getdents64(2) on the descriptor already open, so
// a listing costs one open.
#include "assets/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "assets/asset_path.h"
#include "base/strings.h"

namespace assets::detail {

base::Result<std::vector<DirEntry>> read_directory(int dir_fd) {
  std::vector<DirEntry> entries;
  alignas(struct dirent64) char buf[32 * 1024];
  while (true) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(base::Errc::kIo, "assets.readdir", std::strerror(errno));
    }
    for (ssize_t off = 0; off < n;) {
      struct dirent64 d;
      // Records are packed at 8-byte alignment, but copy the fixed part to be safe.
      std::memcpy(&d, buf + off, offsetof(struct dirent64, d_name));
      const char* name = buf + off + offsetof(struct dirent64, d_name);
      off += d.d_reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool is_dir = d.d_type == DT_DIR;
      if (d.d_type == DT_UNKNOWN) {
        // Some file systems do not report types: ask, without following links.
        struct stat st;
        is_dir = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({name, is_dir});
    }
  }
  return entries;
}

ListingPage::ListingPage(std::vector<DirEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

void ListingPage::next(std::string& out, std::size_t min_bytes) {
  out.clear();
  if (stage_ == Stage::kHead) {
    out +=
        "<!doctype html>\n"
        "<meta name=\"viewport\" content=\"width=device-width\">\n"
        "<pre>\n";
    stage_ = Stage::kEntries;
  }
  if (stage_ != Stage::kEntries) return;
  std::string shown;
  while (out.size() < min_bytes && next_entry_ < entries_.size()) {
    const DirEntry& e = entries_[next_entry_++];
    shown = e.name;
    if (e.is_dir) shown.push_back('/');
    out += "<a href=\"";
    // A name of just "*" keeps its literal form instead of "%2A". The link
    // stands in an attribute, whose character references a browser decodes
    // before it resolves the link: the "&" that the URL escaping leaves alone
    // is written "&amp;", so that "we&amp;ird" is not followed as "we&ird".
    out += shown == "*" ? std::string("*") : base::html_escape_basic(relative_link(shown));
    out += "\">";
    out += base::html_escape_basic(shown);
    out += "</a>\n";
  }
  if (next_entry_ == entries_.size()) {
    out += "</pre>\n";
    stage_ = Stage::kDone;
  }
}

std::string render_listing(std::vector<DirEntry> entries) {
  ListingPage page(std::move(entries));
  std::string out;
  page.next(out, SIZE_MAX);
  return out;
}

}  // namespace assets::detail
