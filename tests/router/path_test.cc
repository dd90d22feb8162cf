// Cleaning and segment comparison of encoded paths: the lexical rules the
// route table applies before and during lookup.
#include "router/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace router {
namespace {

// One input of clean_path() and its expected result; both are encoded text, since cleaning must
// not decode anything.
struct CleanCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// Only segments that are exactly "." or ".." are resolved, so "..." and "%2e%2e" stay. In
// "/a/../../b" the first ".." removes "a", the second finds nothing left to remove, and "/b"
// remains. A final slash survives, as in "/static/css/../" to "/static/", but a final dot segment
// leaves none: "/static/." becomes "/static".
const CleanCase kCleanCases[] = {
    {"empty_is_root", "", "/"},
    {"root", "/", "/"},
    {"leading_slash_added", "a/b", "/a/b"},
    {"relative_dotdot", "../a", "/a"},
    {"slash_runs_folded", "//a///b", "/a/b"},
    {"only_slashes", "//", "/"},
    {"dot_removed", "/a/./b", "/a/b"},
    {"lone_dot", "/.", "/"},
    {"dotdot_removes_previous", "/a/b/../c", "/a/c"},
    {"dotdot_at_root_dropped", "/../a", "/a"},
    {"dotdot_cannot_climb", "/a/../../b", "/b"},
    {"trailing_dotdot", "/a/b/..", "/a"},
    {"trailing_slash_kept", "/a/b/", "/a/b/"},
    {"trailing_slash_after_dotdot", "/static/css/../", "/static/"},
    {"trailing_dot_drops_slash", "/static/.", "/static"},
    {"slash_run_at_end", "/a//", "/a/"},
    {"dotdot_to_root_with_slash", "/a/../", "/"},
    {"dot_like_names_kept", "/a/.../..b/.c", "/a/.../..b/.c"},
    {"escaped_dots_not_segments", "/static/%2e%2e/site.css", "/static/%2e%2e/site.css"},
    {"escaped_dot_upper", "/a/%2E/b", "/a/%2E/b"},
    {"escaped_slash_not_separator", "/a%2F..%2Fb", "/a%2F..%2Fb"},
    {"escapes_untouched_when_folding", "/static//a%20b.css", "/static/a%20b.css"},
};

TEST(CleanPath, Table) {
  for (const auto& c : kCleanCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_path(c.in), c.want);
  }
}

// Every path of up to seven bytes over the bytes that drive cleaning: the
// fast "already clean" check must agree with cleaning, and cleaning must be
// idempotent, or a canonical path would be redirected to itself.
TEST(CleanPath, FastCheckAgreesExhaustively) {
  // Three bytes and lengths 0 to 7 give 3280 paths, the sum of the powers of three from 1 to 2187.
  const char kAlphabet[] = {'/', '.', 'a'};
  std::vector<std::string> level{""};
  for (int len = 0; len <= 7; ++len) {
    std::vector<std::string> next;
    for (const auto& p : level) {
      const std::string cleaned = clean_path(p);
      ASSERT_EQ(is_clean_path(p), cleaned == p) << "path '" << p << "'";
      ASSERT_EQ(clean_path(cleaned), cleaned) << "path '" << p << "'";
      ASSERT_TRUE(is_clean_path(cleaned)) << "path '" << p << "'";
      // Extends each path by each byte, so the next round holds all paths one byte longer. The set
      // built in the last round is dropped unchecked.
      for (char c : kAlphabet) next.push_back(p + c);
    }
    level = std::move(next);
  }
}

// `encoded` is decoded before the comparison and `literal` is taken byte for byte, so swapping the
// two changes the result.
struct SegmentCase {
  const char* name;
  std::string_view encoded;
  std::string_view literal;
  bool want;
};

// A decoded slash is plain data within the segment. One bad escape makes the whole segment compare
// raw: "%41%zz" does not become "A%zz", although %41 alone would decode to "A". The NUL row gives
// its length of 2 because a view made from the bare literal would end before the NUL.
const SegmentCase kSegmentCases[] = {
    {"equal", "static", "static", true},
    {"case_sensitive", "Static", "static", false},
    {"escape_decoded", "%73tatic", "static", true},
    {"escape_at_end", "stati%63", "static", true},
    {"upper_and_lower_hex", "%2f%2F", "//", true},
    {"encoded_slash_is_data", "static%2Fsite.css", "static/site.css", true},
    {"escape_not_equal_to_its_text", "%73tatic", "%73tatic", false},
    {"literal_prefix_of_segment", "statics", "static", false},
    {"segment_prefix_of_literal", "stat", "static", false},
    {"decoded_shorter_than_literal", "%73", "st", false},
    {"both_empty", "", "", true},
    {"empty_segment", "", "a", false},
    {"nul_byte", "a%00", std::string_view("a\0", 2), true},
    {"invalid_escape_compared_raw", "100%zz", "100%zz", true},
    {"truncated_escape_compared_raw", "100%", "100%", true},
    {"one_bad_escape_keeps_all_raw", "%41%zz", "A%zz", false},
};

TEST(SegmentMatches, Table) {
  for (const auto& c : kSegmentCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_matches(c.encoded, c.literal), c.want);
  }
}

}  // namespace
}  // namespace router
