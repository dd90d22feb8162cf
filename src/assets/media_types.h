// Media types of served files: the extension type table (built-in rows plus the
// host's globs2 or mime.types database), content sniffing over a file's first
// bytes, and the two combined for an open file. No HTTP here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace assets {

// Sniffing never looks at more than this many leading bytes of a file.
inline constexpr std::size_t kSniffLength = 512;

// Extension -> Content-Type value. Built once, then only read, so concurrent
// lookups need no lock.
class MediaTypeTable {
 public:
  // The built-in rows, then the first of `globs2_paths` that opens; only when
  // none opens, every one of `mime_types_paths` that opens, in order. Files
  // that do not open, lines of the wrong shape and malformed types are passed
  // over; a read error ends that file, keeping the lines read before it.
  static MediaTypeTable build(const std::vector<std::string>& globs2_paths,
                              const std::vector<std::string>& mime_types_paths);

  // The type for `extension` (".css", with its dot) as written, else for it
  // lower-cased; nullopt when neither is known. The view lives as long as the table.
  std::optional<std::string_view> lookup(std::string_view extension) const;

 private:
  // FNV-1a: extensions are a few bytes long, where it costs less than the
  // standard string hash.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      std::uint64_t h = 14695981039346656037u;
      for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
      return static_cast<std::size_t>(h);
    }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  MediaTypeTable();
  void read_globs2(std::FILE* f);
  void read_mime_types(std::FILE* f);
  // Enters `type` for `extension` in the exact and lower-cased maps. A globs2
  // entry (`replace` false) never displaces one already there; mime.types does.
  void add(std::string_view extension, std::string type, bool replace);

  Map exact_;  // keyed by the extension as written
  Map lower_;  // keyed by the extension lower-cased
};

// The process-wide table, built on the first call from the host's databases;
// concurrent first calls wait for that one build.
const MediaTypeTable& system_media_types();

// The extension of a base name: from its last "." to the end (".css" for
// site.min.css, ".htaccess" for .htaccess); empty when there is no ".".
std::string_view extension_of(std::string_view base_name);

// The Content-Type value for the bytes a file starts with (at most
// kSniffLength are looked at); "application/octet-stream" when nothing matches.
std::string_view sniff_media_type(std::string_view data);

// The media type that `base_name` gives by its extension in `table`; nullopt
// when the name does not decide and the bytes must be sniffed.
std::optional<std::string_view> media_type_by_name(std::string_view base_name,
                                                   const MediaTypeTable& table);

// The media type of the open file `fd`, at its start, named `base_name`: by
// extension in `table`, else by sniffing its first bytes, after which the file
// is set back to its start. A failed rewind is the error "seeker can't seek"
// (token "assets.seek"); a failed read just sniffs the bytes read before it.
base::Result<std::string_view> media_type_of_file(std::string_view base_name, int fd,
                                                  const MediaTypeTable& table);

namespace detail {

// Whether `type` is a well-formed media type (type "/" subtype, then
// ";"-separated name=value parameters, values a token or a quoted string), and
// whether it has a charset parameter.
struct MediaTypeShape {
  bool well_formed = false;
  bool has_charset = false;
};
MediaTypeShape inspect_media_type(std::string_view type);

}  // namespace detail

}  // namespace assets
