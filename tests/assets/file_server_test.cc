// The file server's pure pieces: path cleaning, the UTF-8 check, redirect
// segments and links, and how open(2) failures map to answers.
#include "assets/file_server.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/server_process.h"

namespace {

using assets::detail::ErrorAnswer;

// Feeds tables of names, paths and errno values to the file server's helper functions and compares
// the results. Most tests need nothing but strings; the directory-reading and open-error tests
// create a temporary tree, because their answers depend on what exists on disk. Together they
// follow a request from cleaning its path, through links and listings, to the answer for a file
// that cannot be opened.
TEST(CleanPath, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"root", "/", "/"},
      {"plain", "/css/site.css", "/css/site.css"},
      {"slash_runs", "//css///site.css", "/css/site.css"},
      {"dot_segments", "/./css/./site.css", "/css/site.css"},
      {"dot_dot", "/css/../js/app.js", "/js/app.js"},
      {"never_above_root", "/../../etc/passwd", "/etc/passwd"},
      {"trailing_slash_dropped", "/css/", "/css"},
      {"only_dots", "/./..", "/"},
      {"dots_in_names_kept", "/a..b/.c", "/a..b/.c"},
      {"clean_directory", "/css/fonts/", "/css/fonts"},
      {"last_dot", "/css/.", "/css"},
      {"last_dot_dot", "/css/fonts/..", "/css"},
      {"no_leading_slash", "css/site.css", "/css/site.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::clean_path(c.in), c.want);
    // The name to open is the same, whether the path was clean already or not.
    std::string storage = "left over";
    // Every expected path starts with a slash, so substr(1) is valid and gives a name relative to
    // the root; "/" becomes the empty name. The storage starts out filled so that leftover text
    // would show up in the result.
    EXPECT_EQ(assets::detail::file_name(c.in, storage), std::string_view(c.want).substr(1));
  }
}

// The invalid rows sit just beyond the valid ones: F4 8F BF BF is U+10FFFF, the last code point,
// and F4 90 80 80 would be the next. Overlong forms and surrogates are refused although their
// bytes have the right lead and continuation shape.
TEST(Utf8, Table) {
  struct Case {
    const char* name;
    std::string_view s;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "site.css", true},
      {"two_bytes", "caf\xC3\xA9", true},
      {"three_bytes", "\xE2\x82\xAC", true},
      {"four_bytes_max", "\xF4\x8F\xBF\xBF", true},
      {"lone_continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"overlong_two", "\xC0\xAF", false},
      {"overlong_three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above_max", "\xF4\x90\x80\x80", false},
      {"ff", "\xFF", false},
      {"bad_continuation", "\xC3\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::is_valid_utf8(c.s), c.valid);
  }
}

// Trailing slashes are dropped before the last segment is taken, and a path of nothing but slashes
// gives "/", never an empty string.
TEST(LastSegment, Table) {
  struct Case {
    const char* name;
    const char* asset_path;
    const char* want;
  };
  const Case cases[] = {
      {"file", "/css/site.css", "site.css"},
      {"trailing_slashes", "/css//", "css"},
      {"root", "/", "/"},
      {"slashes_only", "///", "/"},
      {"dot", "/.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::last_segment(c.asset_path), c.want);
  }
}

// A colon in the first segment would make a browser read "a:b" as scheme "a", so "./" goes in
// front. After a slash, as in "a/b:c", it is harmless and the link stays as it is.
TEST(RelativeLink, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "site.css", "site.css"},           {"escaped", "x y?#%.txt", "x%20y%3F%23%25.txt"},
      {"colon_would_be_a_scheme", "a:b", "./a:b"}, {"colon_after_slash", "a/b:c", "a/b:c"},
      {"colon_in_directory", "c:d/", "./c:d/"},    {"non_ascii", "\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::relative_link(c.in), c.want);
  }
}

TEST(RenderListing, SortsBytewiseHighBytesLast) {
  // The input is deliberately out of order. Bytes must compare as unsigned: B is 0x42, b is 0x62
  // and the last name starts with 0xC3, which a signed char comparison would put first.
  const auto page =
      assets::detail::render_listing({{"\xC3\xA9", false}, {"b", true}, {"B", false}});
  EXPECT_NE(
      page.find("<a href=\"B\">B</a>\n<a href=\"b/\">b/</a>\n<a href=\"%C3%A9\">\xC3\xA9</a>\n"),
      std::string::npos)
      << page;
}

TEST(ReadDirectory, NotADirectoryIsAnError) {
  testing_support::TempDir d;
  d.write("f", "x");
  const int fd = ::open((d.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto entries = assets::detail::read_directory(fd);
  ::close(fd);
  // The descriptor is closed before this point because a failing ASSERT returns from the test at
  // once.
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message, "Not a directory");
}

// The errno is handed in rather than provoked, while the tree on disk is real. ENOTDIR shows why
// both are needed: for "file.txt/x" a regular file really is in the way, giving 404, but for "dir"
// none is, giving 500.
TEST(ClassifyOpenError, Table) {
  testing_support::TempDir d;
  d.write("static/file.txt", "x");
  d.mkdir("static/dir");
  const std::string root = d.path() + "/static";
  struct Case {
    const char* name;
    int err;
    const char* file_name;
    ErrorAnswer want;
  };
  const Case cases[] = {
      {"not_found", ENOENT, "missing", {404, "404 page not found"}},
      {"denied", EACCES, "file.txt", {403, "403 Forbidden"}},
      {"file_on_the_way", ENOTDIR, "file.txt/x", {404, "404 page not found"}},
      {"not_a_directory_but_none_on_the_way", ENOTDIR, "dir", {500, "500 Internal Server Error"}},
      {"component_cannot_be_examined",
       ENOTDIR,
       "dir/missing/x",
       {500, "500 Internal Server Error"}},
      // Failures that say nothing about the name give 500 even for a file that exists.
      {"no_descriptor_left", EMFILE, "file.txt", {500, "500 Internal Server Error"}},
      {"no_descriptor_left_in_system", ENFILE, "file.txt", {500, "500 Internal Server Error"}},
      {"not_openable", ENXIO, "file.txt", {500, "500 Internal Server Error"}},
      {"name_too_long_after_a_file",
       ENAMETOOLONG,
       "file.txt/x",
       {500, "500 Internal Server Error"}},
      {"loop", ELOOP, "dir", {500, "500 Internal Server Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::classify_open_error(c.err, root, c.file_name), c.want);
  }
  // With an empty name there is no component to examine, so the root path must itself be checked
  // for being a file.
  EXPECT_EQ(assets::detail::classify_open_error(ENOTDIR, d.path() + "/static/file.txt", ""),
            (ErrorAnswer{404, "404 page not found"}))
      << "the root itself is a file";
}

}  // namespace
