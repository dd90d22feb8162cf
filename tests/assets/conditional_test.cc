// The conditional request headers against a file's modification time: the
// precondition matrix, the listing condition and the entity-tag list scan.
#include "assets/conditional.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/http_date.h"

namespace {

using assets::Condition;
using assets::ModTime;

// Runs tables of request headers through the conditional-request functions and compares outcomes
// for a file whose modification time is fixed. The constants give that time, its HTTP date and the
// dates one second either side, so that rows can probe each comparison at its boundary. Rows
// become header objects through make_headers and go to either the full precondition check or the
// narrower listing check. The remaining tests cover the tag-list scan, the Last-Modified value and
// the header clean-up for a 304 answer.
constexpr std::int64_t kT = 784111777;  // the file's modification time
const ModTime kKnown{kT, true};
// Zero seconds and zero fraction is the one input that the LastModified test expects to come out
// as unknown; date conditions are then expected to be skipped.
const ModTime kUnknown = assets::make_mod_time(0, 0);

// Equals "Sun, 06 Nov 1994 08:49:37 GMT", the same instant that the RFC 850 and asctime rows spell
// out by hand.
const std::string kAtT = http::format_http_date(kT);
// HTTP dates count whole seconds, so one second is the smallest step that can change a comparison.
const std::string kBefore = http::format_http_date(kT - 1);
const std::string kAfter = http::format_http_date(kT + 1);

// Takes a list rather than a map so that a row can repeat a name, as first_range_field_counts does
// with two Range fields.
http::RequestHeaders make_headers(const std::vector<http::HeaderField>& fields) {
  http::RequestHeaders h;
  h = http::RequestHeaders(fields);
  return h;
}

// One request and its expected answer. want_range is the Range value that should survive, and ""
// means that no range applies, even if the request carried one.
struct PreconditionCase {
  const char* name;
  const char* method;
  std::vector<http::HeaderField> headers;
  ModTime modified;
  Condition want;
  std::string_view want_range;
};

// Rows are grouped by header: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// then If-Range. The mixed rows pin which header wins: a present If-Match hides
// If-Unmodified-Since, and a present If-None-Match hides If-Modified-Since even when its value is
// garbage. Methods are case-sensitive, so "get" with If-None-Match: * fails the precondition where
// "GET" gives not modified.
const std::vector<PreconditionCase>& precondition_cases() {
  // Built on the first call, while a test runs, so the date strings above are already initialised
  // when the rows read them.
  static const std::vector<PreconditionCase> cases = {
      {"no_headers", "GET", {}, kKnown, Condition::kProceed, ""},
      {"range_passes", "GET", {{"Range", "bytes=0-1"}}, kKnown, Condition::kProceed, "bytes=0-1"},
      {"first_range_field_counts",
       "GET",
       {{"Range", "bytes=0-1"}, {"Range", "bytes=5-"}},
       kKnown,
       Condition::kProceed,
       "bytes=0-1"},

      {"if_match_star", "GET", {{"If-Match", "*"}}, kKnown, Condition::kProceed, ""},
      {"if_match_star_after_tag",
       "GET",
       {{"If-Match", "\"a\", *"}},
       kKnown,
       Condition::kProceed,
       ""},
      {"if_match_tag",
       "GET",
       {{"If-Match", "\"abc\""}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"if_match_not_a_tag",
       "GET",
       {{"If-Match", "abc"}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"if_match_star_after_garbage",
       "GET",
       {{"If-Match", "abc, *"}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"if_match_empty", "GET", {{"If-Match", ""}}, kKnown, Condition::kPreconditionFailed, ""},
      // If-Match present: If-Unmodified-Since is not looked at.
      {"if_match_hides_unmodified_since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       kKnown,
       Condition::kProceed,
       ""},

      {"unmodified_since_equal",
       "GET",
       {{"If-Unmodified-Since", kAtT}},
       kKnown,
       Condition::kProceed,
       ""},
      {"unmodified_since_before",
       "GET",
       {{"If-Unmodified-Since", kBefore}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"unmodified_since_unparseable",
       "GET",
       {{"If-Unmodified-Since", "yesterday"}},
       kKnown,
       Condition::kProceed,
       ""},
      {"unmodified_since_unknown_time",
       "GET",
       {{"If-Unmodified-Since", kBefore}},
       kUnknown,
       Condition::kProceed,
       ""},
      {"unmodified_since_post",
       "POST",
       {{"If-Unmodified-Since", kBefore}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},

      {"none_match_star_get", "GET", {{"If-None-Match", "*"}}, kKnown, Condition::kNotModified, ""},
      {"none_match_star_head",
       "HEAD",
       {{"If-None-Match", "*"}},
       kKnown,
       Condition::kNotModified,
       ""},
      {"none_match_star_post",
       "POST",
       {{"If-None-Match", "*"}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"none_match_lower_case_get_is_not_get",
       "get",
       {{"If-None-Match", "*"}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},
      {"none_match_tag_hides_modified_since",
       "GET",
       {{"If-None-Match", "W/\"x\""}, {"If-Modified-Since", kAtT}},
       kKnown,
       Condition::kProceed,
       ""},
      {"none_match_garbage_hides_modified_since",
       "GET",
       {{"If-None-Match", "garbage"}, {"If-Modified-Since", kAtT}},
       kKnown,
       Condition::kProceed,
       ""},
      {"none_match_star_after_garbage",
       "GET",
       {{"If-None-Match", "x, *"}},
       kKnown,
       Condition::kProceed,
       ""},
      {"failed_match_before_none_match",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       kKnown,
       Condition::kPreconditionFailed,
       ""},

      {"modified_since_equal",
       "GET",
       {{"If-Modified-Since", kAtT}},
       kKnown,
       Condition::kNotModified,
       ""},
      {"modified_since_later",
       "HEAD",
       {{"If-Modified-Since", kAfter}},
       kKnown,
       Condition::kNotModified,
       ""},
      {"modified_since_earlier",
       "GET",
       {{"If-Modified-Since", kBefore}},
       kKnown,
       Condition::kProceed,
       ""},
      {"modified_since_post_ignored",
       "POST",
       {{"If-Modified-Since", kAtT}},
       kKnown,
       Condition::kProceed,
       ""},
      {"modified_since_unknown_time",
       "GET",
       {{"If-Modified-Since", kAtT}},
       kUnknown,
       Condition::kProceed,
       ""},
      {"modified_since_rfc850",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       kKnown,
       Condition::kNotModified,
       ""},
      {"modified_since_asctime",
       "GET",
       {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
       kKnown,
       Condition::kNotModified,
       ""},
      {"modified_since_unparseable",
       "GET",
       {{"If-Modified-Since", "soon"}},
       kKnown,
       Condition::kProceed,
       ""},

      {"if_range_date_equal",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAtT}},
       kKnown,
       Condition::kProceed,
       "bytes=0-1"},
      {"if_range_date_other",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAfter}},
       kKnown,
       Condition::kProceed,
       ""},
      {"if_range_tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       kKnown,
       Condition::kProceed,
       ""},
      {"if_range_weak_tag",
       "HEAD",
       {{"Range", "bytes=0-1"}, {"If-Range", " W/\"abc\""}},
       kKnown,
       Condition::kProceed,
       ""},
      {"if_range_unparseable",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "never"}},
       kKnown,
       Condition::kProceed,
       ""},
      {"if_range_ignored_for_post",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       kKnown,
       Condition::kProceed,
       "bytes=0-1"},
      {"if_range_epoch_on_unknown_time",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       kUnknown,
       Condition::kProceed,
       "bytes=0-1"},
  };
  return cases;
}

// Checks outcome and range separately because a failed If-Range does not change the outcome. In
// if_range_date_other the file has time T and If-Range names T + 1: the request still proceeds,
// but its range must come back empty.
TEST(Preconditions, Table) {
  for (const auto& c : precondition_cases()) {
    SCOPED_TRACE(c.name);
    const auto headers = make_headers(c.headers);
    const auto got = assets::evaluate_preconditions(c.method, headers, c.modified);
    EXPECT_EQ(got.outcome, c.want);
    // The range matters only when the request goes on to be served; for the other outcomes
    // want_range is filler and is not compared.
    if (got.outcome == Condition::kProceed) {
      EXPECT_EQ(got.range, c.want_range);
    }
  }
}

// The listing check shares the date rule with the full check but ignores the other headers. The
// telling row sends If-None-Match together with If-Modified-Since: the full check lets the tag
// hide the date and proceeds, while here the date still counts and gives not modified.
TEST(ListingCondition, OnlyIfModifiedSinceCounts) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<http::HeaderField> headers;
    Condition want;
  };
  const Case cases[] = {
      {"modified_since_equal", "GET", {{"If-Modified-Since", kAtT}}, Condition::kNotModified},
      {"modified_since_earlier", "GET", {{"If-Modified-Since", kBefore}}, Condition::kProceed},
      {"modified_since_post", "POST", {{"If-Modified-Since", kAtT}}, Condition::kProceed},
      {"none_match_star_ignored", "GET", {{"If-None-Match", "*"}}, Condition::kProceed},
      {"none_match_does_not_hide_modified_since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAtT}},
       Condition::kNotModified},
      {"if_match_ignored", "GET", {{"If-Match", "\"x\""}}, Condition::kProceed},
      {"unmodified_since_ignored", "GET", {{"If-Unmodified-Since", kBefore}}, Condition::kProceed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This function returns the bare Condition, with no range beside it. Every row uses the known
    // time; the unknown one is tried after the loop.
    EXPECT_EQ(assets::evaluate_listing_condition(c.method, make_headers(c.headers), kKnown),
              c.want);
  }
  // The same header gave not modified in the first row, so only the unknown time can account for
  // the different answer.
  EXPECT_EQ(assets::evaluate_listing_condition("GET", make_headers({{"If-Modified-Since", kAtT}}),
                                               kUnknown),
            Condition::kProceed);
}

// The scan ends in one of three ways: a star was reached, the list ran out, or an element was
// malformed. Empty elements are skipped, so "a",,* passes the tag and the gap and ends at the
// star. A star must stand alone as an element: *x is malformed.
TEST(TagList, Scan) {
  using assets::detail::TagListEnd;
  struct Case {
    const char* name;
    const char* list;
    TagListEnd want;
  };
  // Commas inside quotes belong to the tag, while a space there breaks it. The weak prefix is
  // accepted only as a capital W, and two tags need a comma between them.
  const Case cases[] = {
      {"empty", "", TagListEnd::kEnd},
      {"only_commas_and_space", " , ,\t\r\n,", TagListEnd::kEnd},
      {"star", "*", TagListEnd::kStar},
      {"star_spaced", "  *  ", TagListEnd::kStar},
      {"tags", "\"a\", W/\"b\" ,\"\"", TagListEnd::kEnd},
      {"tag_with_comma_inside", "\"a,b\"", TagListEnd::kEnd},
      {"star_after_tags", "\"a\",,*", TagListEnd::kStar},
      {"star_with_suffix", "*x", TagListEnd::kMalformed},
      {"unquoted", "abc", TagListEnd::kMalformed},
      {"unclosed", "\"abc", TagListEnd::kMalformed},
      {"space_inside_tag", "\"a b\"", TagListEnd::kMalformed},
      {"lower_case_weak", "w/\"a\"", TagListEnd::kMalformed},
      {"tags_without_comma", "\"a\" \"b\"", TagListEnd::kMalformed},
      {"high_bytes_allowed", "\"\xC3\xA9\"", TagListEnd::kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::scan_tag_list(c.list), c.want);
  }
}

// Shows that the unknown state yields no header value at all, rather than the 1970 date.
TEST(LastModified, EpochIsUnknown) {
  EXPECT_EQ(assets::last_modified_value(kKnown), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(assets::last_modified_value(kUnknown), std::nullopt);
  // Only exactly the epoch is unknown; a fraction of a second after it is a time.
  const auto just_after = assets::make_mod_time(0, 1);
  EXPECT_TRUE(just_after.known);
  // The fraction makes the time known but cannot be written in an HTTP date, so the text is that
  // of second 0.
  EXPECT_EQ(assets::last_modified_value(just_after), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(NotModified, RemovesBodyHeadersKeepsLastModified) {
  http::ResponseHeaders h;
  h.set("Content-Type", "text/css");
  h.set("Content-Length", "10");
  h.set("Content-Encoding", "gzip");
  h.set("Last-Modified", kAtT);
  assets::prepare_not_modified(h);
  // One field left, together with the lookup below, proves that the three body headers went and
  // that nothing was added.
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.get("Last-Modified"), kAtT);
}

}  // namespace
