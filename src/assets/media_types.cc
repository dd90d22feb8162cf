// The extension type table and the media type of an open file. The host's
// databases are read with stdio, once per process; lookups after that are one
// or two hash probes and never allocate for ordinary extensions.
#include "assets/media_types.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "assets/builtin_media_types.h"
#include "base/strings.h"

namespace assets {
namespace {

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_length(std::string_view s, std::size_t pos) {
  std::size_t n = pos;
  while (n < s.size() && is_token_char(s[n])) ++n;
  return n - pos;
}

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// Calls `fn` with each line of `f` (without its line ending) until the end of
// the file or a read error.
template <class Fn>
void for_each_line(std::FILE* f, Fn fn) {
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
  std::free(buf);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_database(const std::string& path) {
  return FilePtr(std::fopen(path.c_str(), "re"));
}

// The type as it goes into the table: text types get charset=utf-8 unless they
// name a charset. nullopt for a malformed type.
std::optional<std::string> table_type(std::string_view type) {
  const auto shape = detail::inspect_media_type(type);
  if (!shape.well_formed) return std::nullopt;
  std::string out(type);
  if (type.size() >= 5 && base::iequals(type.substr(0, 5), "text/") && !shape.has_charset) {
    out += "; charset=utf-8";
  }
  return out;
}

}  // namespace

namespace detail {

MediaTypeShape inspect_media_type(std::string_view s) {
  MediaTypeShape shape;
  std::size_t pos = token_length(s, 0);
  if (pos == 0 || pos >= s.size() || s[pos] != '/') return shape;
  const std::size_t sub = token_length(s, pos + 1);
  if (sub == 0) return shape;
  pos += 1 + sub;
  // parameters = *( OWS ";" OWS [ name "=" value ] )
  while (pos < s.size()) {
    while (pos < s.size() && is_space_or_tab(s[pos])) ++pos;
    if (pos == s.size()) break;
    if (s[pos] != ';') return shape;
    ++pos;
    while (pos < s.size() && is_space_or_tab(s[pos])) ++pos;
    const std::size_t name_len = token_length(s, pos);
    if (name_len == 0) continue;  // an empty parameter: "text/plain;"
    const std::string_view name = s.substr(pos, name_len);
    pos += name_len;
    if (pos == s.size() || s[pos] != '=') return shape;
    ++pos;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < s.size()) {
        const char c = s[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (pos == s.size()) return shape;
          ++pos;
        }
      }
      if (!closed) return shape;
    } else {
      const std::size_t value_len = token_length(s, pos);
      if (value_len == 0) return shape;
      pos += value_len;
    }
    if (base::iequals(name, "charset")) shape.has_charset = true;
  }
  shape.well_formed = true;
  return shape;
}

}  // namespace detail

MediaTypeTable::MediaTypeTable() {
  exact_.reserve(2 * kBuiltinMediaTypeCount);
  lower_.reserve(2 * kBuiltinMediaTypeCount);
  for (const auto& row : kBuiltinMediaTypes) {
    exact_.emplace(std::string(row.extension), std::string(row.type));
    lower_.emplace(std::string(row.extension), std::string(row.type));
  }
}

MediaTypeTable MediaTypeTable::build(const std::vector<std::string>& globs2_paths,
                                     const std::vector<std::string>& mime_types_paths) {
  MediaTypeTable table;
  for (const auto& path : globs2_paths) {
    if (auto f = open_database(path)) {
      table.read_globs2(f.get());
      return table;
    }
  }
  for (const auto& path : mime_types_paths) {
    if (auto f = open_database(path)) table.read_mime_types(f.get());
  }
  return table;
}

void MediaTypeTable::add(std::string_view extension, std::string type, bool replace) {
  std::string lowered = base::to_lower(extension);
  if (replace) {
    exact_.insert_or_assign(std::string(extension), type);
    lower_.insert_or_assign(std::move(lowered), std::move(type));
    return;
  }
  exact_.try_emplace(std::string(extension), type);
  lower_.try_emplace(std::move(lowered), std::move(type));
}

// Lines are "weight:type:glob[:flags...]"; only plain "*.ext" globs are used.
void MediaTypeTable::read_globs2(std::FILE* f) {
  for_each_line(f, [this](std::string_view line) {
    std::string_view fields[3];
    std::size_t count = 0;
    while (count < 3) {
      const auto colon = line.find(':');
      fields[count++] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (count < 3 || fields[0].empty() || fields[0][0] == '#') return;
    const std::string_view glob = fields[2];
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") return;
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) return;
    // Built-in rows and earlier lines win.
    if (exact_.find(extension) != exact_.end()) return;
    if (auto type = table_type(fields[1])) add(extension, std::move(*type), false);
  });
}

// Lines are "type ext1 ext2 ... [# comment]"; later files and lines replace earlier ones.
void MediaTypeTable::read_mime_types(std::FILE* f) {
  for_each_line(f, [this](std::string_view line) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    std::vector<std::string_view> fields;
    while (true) {
      const auto start = line.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find_first_of(kSpace);
      fields.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line.remove_prefix(end);
    }
    if (fields.size() < 2 || fields[0][0] == '#') return;
    const auto type = table_type(fields[0]);
    if (!type) return;
    std::string extension = ".";
    for (std::size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
      extension.resize(1);
      extension.append(fields[i]);
      add(extension, *type, true);
    }
  });
}

std::optional<std::string_view> MediaTypeTable::lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return std::string_view(it->second);
  // Lower-case into a stack buffer; only very long extensions take the heap.
  char small[64];
  std::string big;
  char* out = small;
  if (extension.size() > sizeof small) {
    big.resize(extension.size());
    out = big.data();
  }
  for (std::size_t i = 0; i < extension.size(); ++i) out[i] = base::ascii_lower(extension[i]);
  if (auto it = lower_.find(std::string_view(out, extension.size())); it != lower_.end()) {
    return std::string_view(it->second);
  }
  return std::nullopt;
}

const MediaTypeTable& system_media_types() {
  // A function-local static: the first caller builds it, concurrent callers wait.
  static const MediaTypeTable table =
      MediaTypeTable::build({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                            {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"});
  return table;
}

std::string_view extension_of(std::string_view base_name) {
  const auto dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base_name.substr(dot);
}

namespace {

// The extension this thread last looked up in the process-wide table, and
// what it gave: a site serves few kinds of file, so most lookups repeat the
// one before. That table never changes once built, so the memo cannot go
// stale; other tables are not remembered.
struct LastLookup {
  static constexpr std::size_t kMaxExtension = 15;
  char extension[kMaxExtension];
  std::size_t size = kMaxExtension + 1;  // nothing remembered yet
  std::optional<std::string_view> type;
};

std::optional<std::string_view> lookup_extension(const MediaTypeTable& table,
                                                 std::string_view extension) {
  if (&table != &system_media_types()) return table.lookup(extension);
  thread_local LastLookup last;
  if (extension.size() == last.size &&
      std::memcmp(extension.data(), last.extension, extension.size()) == 0) {
    return last.type;
  }
  const auto type = table.lookup(extension);
  if (extension.size() <= LastLookup::kMaxExtension) {
    std::memcpy(last.extension, extension.data(), extension.size());
    last.size = extension.size();
    last.type = type;
  }
  return type;
}

}  // namespace

std::optional<std::string_view> media_type_by_name(std::string_view base_name,
                                                   const MediaTypeTable& table) {
  const auto extension = extension_of(base_name);
  if (extension.empty()) return std::nullopt;
  return lookup_extension(table, extension);
}

base::Result<std::string_view> media_type_of_file(std::string_view base_name, int fd,
                                                  const MediaTypeTable& table) {
  if (auto type = media_type_by_name(base_name, table)) return *type;
  char buf[kSniffLength];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file, or a read error: sniff what arrived
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return base::make_error(base::Errc::kIo, "assets.seek", "seeker can't seek");
  }
  return sniff_media_type(std::string_view(buf, got));
}

}  // namespace assets
