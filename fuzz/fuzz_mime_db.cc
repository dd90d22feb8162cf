// Fuzzes the readers of the host's media type databases. The first byte picks
// the format (globs2 or mime.types); the rest is the file. Every type the
// table hands out is well formed, with a charset when it is text; globs2 never
// displaces a built-in row or an earlier line, mime.types replaces them; and
// each extension a line of the right shape names gets that line's type.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/builtin_media_types.h"
#include "assets/media_types.h"
#include "base/strings.h"
#include "fuzz_check.h"

namespace {

using Model = std::map<std::string, std::string, std::less<>>;

// The type as the table stores it, or nullopt when it is not well formed.
std::optional<std::string> stored_type(std::string_view type) {
  const auto shape = assets::detail::inspect_media_type(type);
  if (!shape.well_formed) return std::nullopt;
  std::string out(type);
  // The prefix test ignores case and the type keeps its spelling, so "TEXT/Foo" becomes "TEXT/Foo;
  // charset=utf-8".
  if (type.size() >= 5 && base::iequals(type.substr(0, 5), "text/") && !shape.has_charset) {
    out += "; charset=utf-8";
  }
  return out;
}

// Splits at "\n" and drops one "\r" before it. The views point into `file`, which must outlive
// them. A final "\n" adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view file) {
  std::vector<std::string_view> out;
  while (!file.empty()) {
    const auto nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return out;
}

// weight ":" type ":" glob [":" ...]; first spelling wins.
void apply_globs2(std::string_view file, Model& m) {
  for (std::string_view line : lines_of(file)) {
    std::vector<std::string_view> fields;
    // Stops at three fields, so text after a third colon is dropped: "50:text/css:*.css:cs" gives
    // "50", "text/css" and "*.css".
    for (std::string_view rest = line; fields.size() < 3;) {
      const auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() < 3 || fields[0].empty() || fields[0][0] == '#') continue;
    const std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) continue;
    const std::string_view ext = glob.substr(1);
    // The model starts out with the built-in rows, so one lookup guards both those and earlier
    // lines. A glob with a wildcard left after its star, such as "*.[ch]", names no plain
    // extension.
    if (ext.find_first_of("?*[") != std::string_view::npos || m.count(ext) != 0) continue;
    // A malformed type adds nothing, so the extension stays free for a later line.
    if (auto t = stored_type(fields[1])) m.emplace(std::string(ext), *t);
  }
}

// type ext... [# comment]; later lines replace.
void apply_mime_types(std::string_view file, Model& m) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  for (std::string_view line : lines_of(file)) {
    std::vector<std::string_view> fields;
    // A run of white space is one separator and no empty field is stored, so reading a field's
    // first byte below is defined.
    for (std::string_view rest = line;;) {
      const auto start = rest.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(kSpace);
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (fields.size() < 2 || fields[0][0] == '#') continue;
    const auto t = stored_type(fields[0]);
    if (!t) continue;
    // A field that starts with '#' ends the list, but a '#' inside a word does not: "text/x c# #
    // old" sets only ".c#".
    for (std::size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
      m["." + std::string(fields[i])] = *t;
    }
  }
}

std::string file_path() {
  static const int fd = ::memfd_create("media-types", 0);
  SRV_FUZZ_CHECK(fd >= 0, "an in-memory file can be made");
  return "/proc/self/fd/" + std::to_string(fd);
}

// Takes the descriptor number back out of the path, so `path` must come from file_path().
void write_file(const std::string& path, std::string_view content) {
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  // pwrite() never shortens a file, so without this the tail of a longer earlier input would
  // remain.
  SRV_FUZZ_CHECK(::ftruncate(fd, 0) == 0, "the scratch file empties");
  SRV_FUZZ_CHECK(
      ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()),
      "the scratch file fills");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool globs2 = (data[0] & 1) == 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = file_path();
  write_file(path, file);

  Model want;
  for (const auto& row : assets::kBuiltinMediaTypes)
    want.emplace(std::string(row.extension), row.type);
  const Model builtin = want;
  const auto table = globs2 ? assets::MediaTypeTable::build({path}, {})
                            : assets::MediaTypeTable::build({}, {path});
  if (globs2) {
    apply_globs2(file, want);
  } else {
    apply_mime_types(file, want);
  }

  for (const auto& [ext, type] : want) {
    const auto got = table.lookup(ext);
    SRV_FUZZ_CHECK(got && *got == type, "each extension has the type its line gives");
    const auto shape = assets::detail::inspect_media_type(*got);
    SRV_FUZZ_CHECK(shape.well_formed, "types handed out are well formed");
    if (got->size() >= 5 && base::iequals(got->substr(0, 5), "text/")) {
      SRV_FUZZ_CHECK(shape.has_charset, "text types name their charset");
    }
    // Only presence is checked: the model keeps ".Foo" and ".foo" as separate keys, which may have
    // different types.
    const auto lowered = table.lookup(base::to_lower(ext));
    SRV_FUZZ_CHECK(lowered.has_value(), "an extension is found lower-cased as well");
  }
  if (globs2) {
    // Compares with the copy taken before the file was applied, so this holds whatever
    // apply_globs2() did to `want`.
    for (const auto& [ext, type] : builtin) {
      SRV_FUZZ_CHECK(table.lookup(ext) == std::optional<std::string_view>(type),
                     "globs2 never displaces a built-in row");
    }
  }
  return 0;
}
