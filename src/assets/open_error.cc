#include "assets/open_error.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "http/plain_error.h"

namespace assets::detail {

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
