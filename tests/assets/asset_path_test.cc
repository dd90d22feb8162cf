// The asset path's pure pieces: cleaning into the name to open, the UTF-8
// check, and the segments and links of redirects.
#include "assets/asset_path.h"

#include <gtest/gtest.h>

namespace {

// Each row goes through both clean_path and file_name, so one table pins the two functions to the
// same answer. A ".." removes the segment before it, so "/css/../js/app.js" loses "css"; with
// nothing left to remove it is dropped, and "/../../etc/passwd" stays under the root.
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
    // Every expected path starts with a slash, so substr(1) is valid; for "/" it leaves an empty
    // name. The storage starts non-empty so that old contents showing up in the result would fail
    // the comparison.
    EXPECT_EQ(assets::detail::file_name(c.in, storage), std::string_view(c.want).substr(1));
  }
}

TEST(Utf8, Table) {
  struct Case {
    const char* name;
    std::string_view s;
    bool valid;
  };
  // The invalid rows sit at the edges of the encoding: C0 AF and E0 80 AF are longer spellings of
  // "/" (0x2F), ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past the accepted
  // F4 8F BF BF.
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

TEST(LastSegment, Table) {
  struct Case {
    const char* name;
    const char* asset_path;
    const char* want;
  };
  // Trailing slashes are skipped before the segment is taken, and a path of slashes alone gives
  // "/". Unlike in clean_path, "." counts as an ordinary segment here.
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

TEST(RelativeLink, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // A colon in the first segment would make a browser read "a:b" as scheme "a", hence the "./"
  // prefix; after a slash it is harmless. The input is an unescaped name, so "%" itself becomes
  // "%25", while slashes stay.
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

}  // namespace
