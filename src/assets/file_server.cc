// The file system side of the static file server. Directories are read with
// getdents64(2) on the descriptor already open, so a listing costs one open.
#include "assets/file_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "http/plain_error.h"
#include "http/request.h"

namespace assets::detail {

std::string_view file_name(std::string_view asset_path, std::string& storage) {
  if (!base::is_clean_path(asset_path)) {
    storage = clean_path(asset_path);
    return std::string_view(storage).substr(1);
  }
  std::string_view name = asset_path.substr(1);
  if (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

std::string_view last_segment(std::string_view asset_path) {
  while (!asset_path.empty() && asset_path.back() == '/') asset_path.remove_suffix(1);
  if (asset_path.empty()) return "/";
  const auto slash = asset_path.rfind('/');
  return slash == std::string_view::npos ? asset_path : asset_path.substr(slash + 1);
}

std::string relative_link(std::string_view name) {
  std::string link = http::escape_path(name);
  const auto first_slash = link.find('/');
  if (link.substr(0, first_slash).find(':') != std::string::npos) link.insert(0, "./");
  return link;
}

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

ErrorAnswer classify_open_error(int err, std::string_view root, std::string_view file_name) {
  constexpr ErrorAnswer kNotFound{404, http::kNotFoundMessage};
  constexpr ErrorAnswer kInternal{500, "500 Internal Server Error"};
  if (err == ENOENT) return kNotFound;
  if (err == EACCES || err == EPERM) return {403, "403 Forbidden"};
  // Only a non-directory on the way can still mean "no such file". Any other
  // failure says nothing about the name: running out of descriptors (EMFILE,
  // ENFILE) on a file that exists must not give a 404 that clients and caches
  // take as the file's answer, so it and every other failure give 500, even
  // when the file is there to be found by a walk.
  if (err != ENOTDIR) return kInternal;
  // Walk from the root one component at a time. Meeting a non-directory means
  // the name cannot exist; a component that cannot be examined leaves the
  // original failure standing.
  std::string path(root);
  std::string_view rest = file_name;
  while (true) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) break;
    if (!S_ISDIR(st.st_mode)) return kNotFound;
    if (rest.empty()) break;
    const auto slash = rest.find('/');
    path.push_back('/');
    path.append(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return kInternal;
}

}  // namespace assets::detail
