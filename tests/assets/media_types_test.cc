// The extension type table (built-in rows, globs2 and mime.types fixtures) and
// the media type of an open file: extension first, else its first bytes.
#include "assets/media_types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using assets::MediaTypeTable;

// Builds extension tables from built-in rows and small database files, then checks what each
// spelling of an extension looks up to. Databases come in two formats, passed as separate path
// lists: globs2 files first, mime.types files second. Some tests use fixtures from the test data
// directory, others write their database through TempFile. Later tests check the parsing of a
// media type and of a file's extension, and finally the whole decision for an open file, which
// falls back to its first bytes when the extension is unknown.
const std::string kGlobs2 = std::string(VELMORA_TESTDATA) + "/assets/globs2";
const std::string kMimeTypes = std::string(VELMORA_TESTDATA) + "/assets/mime.types";
// Stands for a database that cannot be opened, so that the tests can see the next path being
// tried.
const std::string kMissing = std::string(VELMORA_TESTDATA) + "/assets/no-such-database";

// A file in a fresh temporary directory, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& name = "f") {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string dir = (std::filesystem::temp_directory_path() / "velmora-media-XXXXXX").string();
    dir_ = ::mkdtemp(dir.data());
    path_ = dir_ + "/" + name;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT is used because googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // The file goes first, since rmdir removes only empty directories.
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The extension is given with its leading dot; nullopt in want means that the table must hold no
// type for it.
struct LookupCase {
  const char* name;
  const char* extension;
  std::optional<std::string_view> want;
};

// Reports every wrong row rather than stopping at the first; the trace adds the row's name to the
// failure message.
void expect_lookups(const MediaTypeTable& table, std::initializer_list<LookupCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.lookup(c.extension), c.want);
  }
}

// Written out by hand from what browsers must be sent, not read from the
// built-in rows: a typo or a lost row there fails here.
TEST(MediaTypeTable, BuiltinTypesAsSent) {
  // With both path lists empty no database is read, so the answers come from the built-in rows
  // alone, whatever the host has installed.
  const auto table = MediaTypeTable::build({}, {});
  expect_lookups(table,
                 {
                     {"css", ".css", "text/css; charset=utf-8"},
                     {"html", ".html", "text/html; charset=utf-8"},
                     {"htm", ".htm", "text/html; charset=utf-8"},
                     {"js", ".js", "text/javascript; charset=utf-8"},
                     {"mjs", ".mjs", "text/javascript; charset=utf-8"},
                     {"txt", ".txt", "text/plain; charset=utf-8"},
                     {"csv", ".csv", "text/csv; charset=utf-8"},
                     {"xml", ".xml", "text/xml; charset=utf-8"},
                     {"ics", ".ics", "text/calendar; charset=utf-8"},
                     {"vtt", ".vtt", "text/vtt; charset=utf-8"},
                     {"json_has_no_charset", ".json", "application/json"},
                     {"svg_has_no_charset", ".svg", "image/svg+xml"},
                     {"xhtml", ".xhtml", "application/xhtml+xml"},
                     {"wasm", ".wasm", "application/wasm"},
                     {"pdf", ".pdf", "application/pdf"},
                     {"gz", ".gz", "application/gzip"},
                     {"zip", ".zip", "application/zip"},
                     {"exe", ".exe", "application/octet-stream"},
                     {"png", ".png", "image/png"},
                     {"jpg", ".jpg", "image/jpeg"},
                     {"pjpeg", ".pjpeg", "image/jpeg"},
                     {"gif", ".gif", "image/gif"},
                     {"webp", ".webp", "image/webp"},
                     {"avif", ".avif", "image/avif"},
                     {"ico_is_not_x_icon", ".ico", "image/vnd.microsoft.icon"},
                     {"webm_is_audio", ".webm", "audio/webm"},
                     {"mp3", ".mp3", "audio/mpeg"},
                     {"opus", ".opus", "audio/ogg"},
                     {"mp4", ".mp4", "video/mp4"},
                     {"docx", ".docx",
                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                     {"eml", ".eml", "message/rfc822"},
                     // Fonts are typed by the host's database or by sniffing.
                     {"woff2_not_built_in", ".woff2", std::nullopt},
                     {"ttf_not_built_in", ".ttf", std::nullopt},
                 });
}

// A lookup takes exactly one dot plus the extension and matches it whole. ".tar.gz" is therefore
// not found although ".gz" is built in, and neither a missing dot nor a trailing space is
// forgiven.
TEST(MediaTypeTable, LookupSpelling) {
  const auto table = MediaTypeTable::build({}, {});
  expect_lookups(
      table,
      {
          {"upper_case_found_lower_cased", ".CSS", "text/css; charset=utf-8"},
          {"mixed_case", ".Json", "application/json"},
          {"mixed_case_long_row", ".XhTmL", "application/xhtml+xml"},
          {"unknown", ".zzqx", std::nullopt},
          {"no_dot", "css", std::nullopt},
          {"two_dots", "..css", std::nullopt},
          {"whole_compound", ".tar.gz", std::nullopt},
          {"lone_dot", ".", std::nullopt},
          {"empty", "", std::nullopt},
          {"trailing_space", ".css ", std::nullopt},
          {"long_unknown",
           ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
           std::nullopt},
      });
}

// Lower-casing takes the heap past 64 bytes; such an entry is still found in
// any case.
TEST(MediaTypeTable, LongExtensionFoundInAnyCase) {
  // 70 letters plus the dot make 71 bytes, beyond the 64 that are lower-cased without the heap.
  const std::string ext(70, 'q');
  TempFile db("application/x-long " + ext + "\n");
  const auto table = MediaTypeTable::build({}, {db.path()});
  EXPECT_EQ(table.lookup("." + ext), "application/x-long");
  // No entry has this spelling, so it can be found only through its lower-cased form, which is the
  // path that needs the longer buffer.
  EXPECT_EQ(table.lookup("." + std::string(70, 'Q')), "application/x-long");
  // One letter more must miss: a long name is compared in full and not cut to a fixed length.
  EXPECT_EQ(table.lookup("." + ext + "q"), std::nullopt);
}

// A database type goes in as written, plus "; charset=utf-8" for a text type
// that names no charset.
TEST(MediaTypeTable, CharsetAddedToTextTypesOnly) {
  // Each line reads weight, type, glob. Row a5 already names a charset, in quotes, and stays as
  // written. Row a8 has a parameter whose name merely ends in "charset", so it still gets the
  // suffix. Type names keep their case, as a2 shows, although the "text/" test ignores it.
  TempFile db(
      "50:text/x-a:*.a1\n"
      "50:TEXT/X-Upper:*.a2\n"
      "50:text/x-b;format=flowed:*.a3\n"
      "50:text/x-c; CHARSET=latin1:*.a4\n"
      "50:text/x-d;charset=\"utf-16\":*.a5\n"
      "50:application/x-e:*.a6\n"
      "50:application/x-f;charset=utf-8:*.a7\n"
      "50:text/x-g;x-charset=1:*.a8\n",
      "globs2");
  const auto table = MediaTypeTable::build({db.path()}, {});
  expect_lookups(
      table, {
                 {"text_gets_charset", ".a1", "text/x-a; charset=utf-8"},
                 {"text_prefix_any_case", ".a2", "TEXT/X-Upper; charset=utf-8"},
                 {"other_parameter_kept", ".a3", "text/x-b;format=flowed; charset=utf-8"},
                 {"charset_name_any_case", ".a4", "text/x-c; CHARSET=latin1"},
                 {"quoted_charset", ".a5", "text/x-d;charset=\"utf-16\""},
                 {"non_text_untouched", ".a6", "application/x-e"},
                 {"non_text_charset_kept", ".a7", "application/x-f;charset=utf-8"},
                 {"charset_lookalike_is_not_charset", ".a8", "text/x-g;x-charset=1; charset=utf-8"},
             });
}

// A built-in row answers its lower-case spelling in both lookups; a database
// entry answers its own spelling first and its lower-cased spelling second.
TEST(MediaTypeTable, PrecedenceBetweenBuiltinAndDatabase) {
  {
    // Names the block in failure messages, since both blocks run the same helper within one test.
    SCOPED_TRACE("globs2 adds, never replaces");
    // The *.CSS line adds an entry for that exact spelling only. ".CSS" finds it, while ".Css"
    // matches no entry as written, is lower-cased to ".css" and reaches the built-in row. The
    // *.json line collides with a built-in spelling and is dropped.
    TempFile db("50:text/x-shout:*.CSS\n50:application/x-json:*.json\n", "globs2");
    const auto table = MediaTypeTable::build({db.path()}, {});
    expect_lookups(table, {
                              {"own_spelling_answers_first", ".CSS", "text/x-shout; charset=utf-8"},
                              {"builtin_keeps_lower_case", ".css", "text/css; charset=utf-8"},
                              {"other_spelling_lower_cased", ".Css", "text/css; charset=utf-8"},
                              {"same_spelling_skipped", ".json", "application/json"},
                          });
  }
  {
    SCOPED_TRACE("mime.types replaces");
    // The upper-case spelling makes the two lookups visible. The entry takes over ".JSON" and also
    // the lower-cased lookup, so ".Json" now finds it, but ".json" matches the built-in row
    // exactly and never gets that far.
    TempFile db("application/x-json JSON\n");
    const auto table = MediaTypeTable::build({}, {db.path()});
    expect_lookups(table, {
                              {"own_spelling", ".JSON", "application/x-json"},
                              {"lower_cased_lookup_replaced", ".Json", "application/x-json"},
                              {"exact_builtin_spelling_first", ".json", "application/json"},
                          });
  }
}

TEST(MediaTypeTable, Globs2) {
  // The first database that opens is the only one read: not the second
  // globs2, and no mime.types.
  const auto table = MediaTypeTable::build({kMissing, kGlobs2, kMimeTypes}, {kMimeTypes});
  // Within globs2 the earlier line wins for a repeated extension, the opposite of mime.types. Only
  // plain "*.ext" globs count, so patterns with brackets, a question mark or a second star leave
  // no entry. An entry spelled ".UPX" also answers ".upx", because no built-in row holds that
  // spelling.
  expect_lookups(table, {
                            {"listed_only_there", ".woff2", "font/woff2"},
                            {"text_gets_charset", ".fixture", "text/x-fixture; charset=utf-8"},
                            {"charset_kept", ".latin", "text/x-latin;charset=latin1"},
                            {"builtin_wins", ".css", "text/css; charset=utf-8"},
                            {"earlier_line_wins", ".dup", "application/x-first"},
                            {"further_fields_ignored", ".flagged", "application/x-flagged"},
                            {"own_spelling", ".UPX", "application/x-Upper"},
                            {"lower_cased_spelling", ".upx", "application/x-Upper"},
                            {"other_spelling_lower_cased", ".Upx", "application/x-Upper"},
                            {"bracket_glob_skipped", ".[ch]", std::nullopt},
                            {"question_glob_skipped", ".?x", std::nullopt},
                            {"star_glob_skipped", ".a*", std::nullopt},
                            {"malformed_type", ".malformed", std::nullopt},
                            {"two_slashes", ".slash", std::nullopt},
                            {"empty_weight", ".noweight", std::nullopt},
                            {"comment", ".commented", std::nullopt},
                            {"bare_star_dot", ".", std::nullopt},
                            {"mime_types_not_read", ".mt", std::nullopt},
                        });
}

// Unlike globs2, every mime.types file that opens is read, in order, and the missing one is passed
// over. The last file names "early" and "mt", so both end up with its type, while ".mt2" keeps
// what the fixture gave it.
TEST(MediaTypeTable, MimeTypesWhenNoGlobs2Opens) {
  // Repeats two extensions of the fixture under another type, to show which file has the last
  // word.
  TempFile later("application/x-second-file early mt\n");
  const auto table = MediaTypeTable::build({kMissing}, {kMissing, kMimeTypes, later.path()});
  expect_lookups(table, {
                            {"first_extension", ".mt", "application/x-second-file"},
                            {"second_extension", ".mt2", "text/x-mt; charset=utf-8"},
                            {"comment_ends_line", ".notanext", std::nullopt},
                            {"replaces_builtin", ".json", "application/x-json-override"},
                            {"builtin_untouched", ".css", "text/css; charset=utf-8"},
                            {"own_spelling", ".MiX", "application/x-Mixed"},
                            {"lower_cased_spelling", ".MIX", "application/x-Mixed"},
                            {"runs_of_spaces", ".spaced", "text/x-spaced; charset=utf-8"},
                            {"commented_line", ".commented", std::nullopt},
                            {"malformed_type", ".badtype", std::nullopt},
                            {"later_file_replaces", ".early", "application/x-second-file"},
                        });
}

// Reads the fixture alone, so the replacement happens between two lines of one file and not
// between files as in the test above.
TEST(MediaTypeTable, LaterMimeTypesLineReplacesEarlier) {
  const auto table = MediaTypeTable::build({}, {kMimeTypes});
  EXPECT_EQ(table.lookup(".early"), "application/x-later");
}

TEST(MediaTypeTable, SystemTableIsBuiltOnce) {
  // Keeps the address and not a copy: equal addresses from two calls show that both refer to one
  // table.
  const auto* first = &assets::system_media_types();
  EXPECT_EQ(first, &assets::system_media_types());
  EXPECT_EQ(first->lookup(".css"), "text/css; charset=utf-8");
}

// Checks two answers from one parse: whether the type is well formed, and whether it names a
// charset. A bare trailing semicolon is accepted, but a parameter that has begun needs a value. In
// the quoted_escape row the backslash keeps the inner quote from ending the value, so the string
// closes properly.
TEST(InspectMediaType, Table) {
  struct Case {
    const char* name;
    const char* type;
    bool well_formed;
    bool has_charset;
  };
  const Case cases[] = {
      {"plain", "text/css", true, false},
      {"with_charset", "text/css; charset=utf-8", true, true},
      {"charset_name_any_case", "text/css;CharSet=x", true, true},
      {"quoted_value", "text/css; charset=\"utf-8\"", true, true},
      {"quoted_escape", "a/b; x=\"a\\\"b\"", true, false},
      {"other_parameter", "text/plain; format=flowed", true, false},
      {"empty_parameter", "text/plain;", true, false},
      {"plus_and_dots", "application/vnd.ms-excel+xml", true, false},
      {"no_subtype", "text/", false, false},
      {"no_type", "/css", false, false},
      {"no_slash", "text", false, false},
      {"space_inside", "text /css", false, false},
      {"two_slashes", "a/b/c", false, false},
      {"parameter_without_value", "text/css; charset", false, false},
      {"empty_value", "text/css; charset=", false, false},
      {"unclosed_quote", "text/css; charset=\"utf-8", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shape = assets::detail::inspect_media_type(c.type);
    EXPECT_EQ(shape.well_formed, c.well_formed);
    // For a malformed type only the verdict counts; false in the has_charset column of those rows
    // is filler.
    if (c.well_formed) {
      EXPECT_EQ(shape.has_charset, c.has_charset);
    }
  }
}

// The extension runs from the last dot to the end, dot included. "file." therefore gives "." and
// not an empty string; the lookup tests expect no type for either.
TEST(ExtensionOf, Table) {
  struct Case {
    const char* name;
    const char* base_name;
    const char* want;
  };
  const Case cases[] = {
      {"simple", "site.css", ".css"},
      {"last_dot", "site.min.css", ".css"},
      {"hidden_file", ".htaccess", ".htaccess"},
      {"none", "README", ""},
      {"trailing_dot", "file.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::extension_of(c.base_name), c.want);
  }
}

// Reads the file's type and checks it was left at its start.
std::string type_of(const std::string& content, const std::string& name) {
  TempFile file(content, name);
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  // Not an ASSERT, because those return without a value and this function must return a string.
  EXPECT_GE(fd, 0);
  const auto type = assets::media_type_of_file(name, fd, assets::system_media_types());
  // Seeking by 0 from the current position moves nothing and reports the offset. Sniffing reads
  // from the descriptor, so without a rewind a later read would miss the start of the file.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "not rewound";
  ::close(fd);
  EXPECT_TRUE(type.has_value());
  // On failure an empty string goes back, which matches no row, so the caller's comparison fails
  // too and the missing value is never dereferenced.
  return type ? std::string(*type) : std::string();
}

// Goes through the system table, so the rows keep to common extensions or to one that no database
// is likely to list. Several rows pair an extension with contradicting content to show that the
// content is not consulted once the extension is known.
TEST(MediaTypeOfFile, ExtensionFirstThenContent) {
  struct Case {
    const char* name;
    const char* file_name;
    std::string content;
    const char* want;
  };
  // The content is a std::string because some rows hold a NUL byte, at which a C string would end.
  // The last two rows probe the limit: after 512 letters the NUL sits at offset 512, just out of
  // view, and after 511 it is the last byte looked at.
  const Case cases[] = {
      {"extension_decides", "SITE.CSS", "%PDF-1.7", "text/css; charset=utf-8"},
      {"json_upper", "x.JSON", "{}", "application/json"},
      {"last_dot_decides", "site.tar.gz", "%PDF-1.7", "application/gzip"},
      {"trailing_dot_sniffed", "report.", "%PDF-1.7", "application/pdf"},
      {"no_extension_sniffed", "report", "%PDF-1.7", "application/pdf"},
      {"unknown_extension_sniffed", "page.zzqx", "\n  <html>", "text/html; charset=utf-8"},
      {"hidden_file_sniffed", ".htaccess", "Options -Indexes\n", "text/plain; charset=utf-8"},
      {"webm_by_extension_even_for_video", "clip.webm", "\x1A\x45\xDF\xA3", "audio/webm"},
      {"webm_by_content", "clip", "\x1A\x45\xDF\xA3", "video/webm"},
      {"empty_unknown", "empty.zzqx", "", "text/plain; charset=utf-8"},
      {"one_nul", "nul", std::string(1, '\0'), "application/octet-stream"},
      // Only the first 512 bytes are looked at: a binary byte after them is not seen.
      {"binary_after_512", "long", std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
      {"binary_at_511", "long2", std::string(511, 'a') + '\0', "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text includes any charset suffix, so sniffed and looked-up types are held to
    // the same exact form.
    EXPECT_EQ(type_of(c.content, c.file_name), c.want);
  }
}

TEST(MediaTypeOfFile, RewindFailureIsAnError) {
  // A pipe can be read but not rewound, which makes the seek fail after the bytes were read
  // successfully.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The bytes wait in the pipe's buffer, and closing the write end afterwards lets a read see the
  // end of input instead of blocking for more.
  ASSERT_EQ(::write(fds[1], "GIF89a", 6), 6);
  ::close(fds[1]);
  // The name has no extension, so the type can come only from the content; with a known extension
  // there would be no need to read or rewind.
  const auto type = assets::media_type_of_file("image", fds[0], assets::system_media_types());
  ::close(fds[0]);
  // A type that was recognised but left the descriptor at the wrong place must count as an error
  // and not as a success.
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message, "seeker can't seek");
}

}  // namespace
