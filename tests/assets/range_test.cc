// Range values: the parser's outcomes, the choice of answer, and the exact
// layout and length of a multipart/byteranges body.
#include "assets/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <variant>

namespace {

using assets::ByteRange;
using assets::RangeAnswer;
using Ranges = std::vector<ByteRange>;

// What parse_range gives, as a row spells it: the ranges, or the error's code.
using Parsed = std::variant<Ranges, base::Errc>;
// The value is malformed: wrong unit, bad number, reversed positions or overflow.
constexpr base::Errc kInvalid = base::Errc::kInvalidInput;
// The value is well formed as far as it was read, but no range in it touches the file.
constexpr base::Errc kNoOverlap = base::Errc::kOutOfRange;

// Folding the result into one variant lets a row compare ranges and error codes with a single
// EXPECT_EQ; a wrong kind of outcome is then simply unequal.
Parsed parsed(const base::Result<Ranges>& r) {
  if (!r) return r.error().code;
  return *r;
}

struct ParseCase {
  const char* name;
  const char* value;
  std::int64_t size;
  Parsed want;
};

// Expected ranges are {start, length}, while the header gives inclusive positions.
// "bytes=990-5000" on 1000 bytes is clamped to the last byte, 999, and gives {990, 10};
// "bytes=-5000" is clamped to the whole file. Ranges past the end are dropped as long as another
// one overlaps, but a malformed member spoils the whole value, even after a valid one. A start at
// or past the size ends the reading of that member, so "1000-abc" is no overlap and not invalid.
const ParseCase kParseCases[] = {
    {"single", "bytes=0-99", 1000, Ranges{{0, 100}}},
    {"suffix", "bytes=-100", 1000, Ranges{{900, 100}}},
    {"open_end", "bytes=900-", 1000, Ranges{{900, 100}}},
    {"last_clamped", "bytes=990-5000", 1000, Ranges{{990, 10}}},
    {"suffix_clamped", "bytes=-5000", 1000, Ranges{{0, 1000}}},
    {"order_kept_no_merging", "bytes=500-599, 0-0,0-0", 1000, Ranges{{500, 100}, {0, 1}, {0, 1}}},
    {"overlapping", "bytes=0-499,250-749", 1000, Ranges{{0, 500}, {250, 500}}},
    {"plus_signs", "bytes=+1-+2,-+3", 10, Ranges{{1, 2}, {7, 3}}},
    {"white_space_around", "bytes= \t1 - 2 ,\r\n", 10, Ranges{{1, 2}}},
    {"empty_members_skipped", "bytes=,,0-0,,", 10, Ranges{{0, 1}}},
    {"nothing_after_unit", "bytes=", 10, Ranges{}},
    {"only_commas_and_space", "bytes= , ,", 10, Ranges{}},
    {"one_byte_file", "bytes=0-0", 1, Ranges{{0, 1}}},
    {"past_end_dropped_others_kept", "bytes=2000-,0-9", 1000, Ranges{{0, 10}}},
    {"int64_max", "bytes=0-9223372036854775807", 10, Ranges{{0, 10}}},

    {"start_at_size", "bytes=1000-", 1000, kNoOverlap},
    {"second_part_not_examined", "bytes=1000-abc", 1000, kNoOverlap},
    {"empty_file", "bytes=0-5", 0, kNoOverlap},
    {"suffix_zero", "bytes=-0", 1000, kNoOverlap},
    {"suffix_on_empty_file", "bytes=-5", 0, kNoOverlap},
    {"suffix_zero_beside_a_range", "bytes=-0,0-0", 10, Ranges{{0, 1}}},

    {"reversed", "bytes=5-2", 1000, kInvalid},
    {"not_a_number", "bytes=abc", 1000, kInvalid},
    {"other_unit", "items=0-5", 1000, kInvalid},
    {"unit_upper_case", "Bytes=0-5", 1000, kInvalid},
    {"space_before_equals", "bytes =0-5", 1000, kInvalid},
    {"no_dash", "bytes=5", 1000, kInvalid},
    {"empty_suffix", "bytes=-", 1000, kInvalid},
    {"negative_suffix", "bytes=--5", 1000, kInvalid},
    {"start_overflows", "bytes=9223372036854775808-", 1000, kInvalid},
    {"end_overflows", "bytes=0-9223372036854775808", 1000, kInvalid},
    {"suffix_overflows", "bytes=-99999999999999999999", 1000, kInvalid},
    {"lone_plus", "bytes=+-5", 1000, kInvalid},
    {"double_sign", "bytes=++1-2", 1000, kInvalid},
    {"invalid_after_valid", "bytes=0-1,x", 1000, kInvalid},
    {"invalid_after_no_overlap", "bytes=2000-,5-2", 1000, kInvalid},
    {"empty_value", "", 1000, kInvalid},
};

TEST(ParseRange, Table) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(assets::parse_range(c.value, c.size)), c.want);
  }
}

// Its 25 characters are repeated in each part header, so the exact sizes in the tables below
// depend on this text.
constexpr std::string_view kPartType = "text/plain; charset=utf-8";

// The expected answer is spelled out field by field, so a failing row shows which part of the plan
// differs.
struct PlanCase {
  const char* name;
  const char* value;
  std::int64_t size;
  RangeAnswer::Kind kind;
  int status;
  std::string content_range;
  std::string_view message;
};

TEST(PlanRangeAnswer, Table) {
  using K = RangeAnswer::Kind;
  // Ten bytes of content, but about 140 bytes of framing for each part: on a file of 1000 bytes
  // the body would take 1476, so the plan falls back to the full file.
  std::string ten_first_bytes = "bytes=0-0";
  for (int i = 1; i < 10; ++i) ten_first_bytes += ",0-0";
  // One-byte ranges 1000 bytes apart, on a file of 1 MB: far shorter than the file.
  const auto spread = [](int n) {
    // For n = 3 this gives "bytes=0-0,1000-1000,2000-2000".
    std::string v = "bytes=";
    for (int i = 0; i < n; ++i)
      v += (i > 0 ? "," : "") + std::to_string(i * 1000) + "-" + std::to_string(i * 1000);
    return v;
  };
  // Both strings are named variables because the cases keep pointers into them. They differ by one
  // range and stay far below the file size as bodies, so the count alone makes the second one a
  // full answer.
  const std::string most_ranges = spread(static_cast<int>(assets::kMaxRanges));
  const std::string too_many_ranges = spread(static_cast<int>(assets::kMaxRanges) + 1);
  // Content-Range stays empty for a multipart plan, since the parts carry their own. On an empty
  // file a range that overlaps nothing gives 200, yet a malformed one is still 416. For 346 bytes
  // the sum is 138 for the first part, 140 for the second with its leading line break, and 68 for
  // the trailer.
  const PlanCase cases[] = {
      {"no_range", "", 1000, K::kFull, 200, "", ""},
      {"single", "bytes=0-99", 1000, K::kSingle, 206, "bytes 0-99/1000", ""},
      {"suffix", "bytes=-100", 1000, K::kSingle, 206, "bytes 900-999/1000", ""},
      {"two", "bytes=0-0,-1", 1000, K::kMulti, 206, "", ""},
      {"sum_over_size", "bytes=0-999,0-999", 1000, K::kFull, 200, "", ""},
      {"small_parts", "bytes=0-99,500-599", 1000, K::kMulti, 206, "", ""},
      // A multipart body longer than the file gives the file instead, even
      // when the ranges themselves add up to less: part headers count.
      {"halves_with_part_headers", "bytes=0-499,500-999", 1000, K::kFull, 200, "", ""},
      {"single_bytes_many_times", ten_first_bytes.c_str(), 1000, K::kFull, 200, "", ""},
      // Two one-byte parts of a 346-byte file make a body of exactly 346 bytes.
      {"multipart_as_long_as_file", "bytes=0-0,1-1", 346, K::kMulti, 206, "", ""},
      {"multipart_a_byte_longer", "bytes=0-0,1-1", 345, K::kFull, 200, "", ""},
      {"empty_list", "bytes=,", 1000, K::kFull, 200, "", ""},
      // Each part may be a disk read of its own: past 200 the file is sent.
      {"most_ranges", most_ranges.c_str(), 1'000'000, K::kMulti, 206, "", ""},
      {"too_many_ranges", too_many_ranges.c_str(), 1'000'000, K::kFull, 200, "", ""},
      {"no_overlap", "bytes=1000-", 1000, K::kNoOverlap, 416, "bytes */1000",
       "invalid range: failed to overlap"},
      {"suffix_zero", "bytes=-0", 1000, K::kNoOverlap, 416, "bytes */1000",
       "invalid range: failed to overlap"},
      {"no_overlap_empty_file", "bytes=0-5", 0, K::kFull, 200, "", ""},
      {"suffix_on_empty_file", "bytes=-1", 0, K::kFull, 200, "", ""},
      {"invalid", "bytes=5-2", 1000, K::kInvalid, 416, "", "invalid range"},
      {"invalid_on_empty_file", "bytes=x", 0, K::kInvalid, 416, "", "invalid range"},
      // Parts of a file near the largest size add up past 64 bits: the count
      // must not wrap around to a body that looks shorter than the file.
      {"huge_file_parts_past_64_bits", "bytes=270-,06-,68807-,-92",
       std::numeric_limits<std::int64_t>::max(), K::kFull, 200, "", ""},
  };
  // In the huge row the lengths add up to 3 * 2^63 - 68994. Wrapped at 64 bits that is 2^63 -
  // 68994, which would pass for shorter than the file even with part headers added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = assets::plan_range_answer(c.value, c.size, kPartType);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_range, c.content_range);
    EXPECT_EQ(a.error_message, c.message);
  }
}

TEST(Multipart, LayoutAndExactLength) {
  // A fixed boundary makes the whole body predictable, so it can be compared byte for byte.
  const std::string boundary(60, 'b');
  const std::string file = "0123456789";
  assets::MultipartByteranges body(boundary, "text/plain; charset=utf-8", 10,
                                   {{0, 1}, {9, 1}, {2, 3}});
  EXPECT_EQ(body.content_type(), "multipart/byteranges; boundary=" + boundary);

  // Header, file bytes, next header and finally the trailer is the order in which a body has to be
  // put together. The line break after a part's bytes belongs to the following header or to the
  // trailer, not to the part.
  std::string assembled;
  for (std::size_t i = 0; i < body.ranges().size(); ++i) {
    const auto r = body.ranges()[i];
    assembled += body.part_header(i);
    assembled += file.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
  }
  assembled += body.trailer();
  const std::string b = "--" + boundary;
  const std::string want =
      b + "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0" +
      "\r\n" + b +
      "\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n9" +
      "\r\n" + b +
      "\r\nContent-Range: bytes 2-4/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n234" +
      "\r\n" + b + "--\r\n";
  EXPECT_EQ(assembled, want);
  // This number is worked out without the file's bytes, so it must agree with what the assembled
  // pieces really take.
  EXPECT_EQ(body.length(), want.size());
}

// The announced length counts every digit of positions and size.
TEST(Multipart, LengthOfWideNumbers) {
  const std::int64_t size = 123456;
  // The positions cross digit counts on purpose: {9, 91} prints as 9-99 and {99999, 23456} as
  // 99999-123454, so a length that assumes equal widths comes out wrong.
  const std::vector<ByteRange> ranges = {{0, 1}, {9, 91}, {99999, 23456}, {123455, 1}};
  const assets::MultipartByteranges body(std::string(assets::kBoundaryLength, 'b'), kPartType, size,
                                         ranges);
  std::uint64_t produced = body.trailer().size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    produced += body.part_header(i).size() + static_cast<std::uint64_t>(ranges[i].length);
  }
  EXPECT_EQ(body.length(), produced);
}

TEST(Multipart, BoundaryIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto b = assets::make_boundary();
    // Making a boundary can fail, and the lines below dereference the result.
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 60u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
    seen.insert(*b);
  }
  // A set drops duplicates, so eight entries mean that no two boundaries were equal.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
