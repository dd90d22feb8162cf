// The one-sided trims: what each end keeps, and that an all-blank text stays a
// view into its input (callers compute offsets from the sizes).
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

struct TrimCase {
  const char* name;
  std::string_view in;
  std::string_view left;
  std::string_view right;
};

const TrimCase kTrimCases[] = {
    {"empty", "", "", ""},
    {"nothing_to_trim", "a b", "a b", "a b"},
    {"both_ends", " \t\na b\r ", "a b\r ", " \t\na b"},
    {"only_blank", " \r\n\t", "", ""},
    {"other_bytes_stay", "\v a \f", "\v a \f", "\v a \f"},
};

TEST(Trim, OneSided) {
  constexpr std::string_view kChars = " \t\r\n";
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    const std::string_view l = trim_left(c.in, kChars);
    const std::string_view r = trim_right(c.in, kChars);
    EXPECT_EQ(l, c.left);
    EXPECT_EQ(r, c.right);
    EXPECT_EQ(l.data() + l.size(), c.in.data() + c.in.size());
    EXPECT_EQ(r.data(), c.in.data());
    EXPECT_EQ(trim(c.in, kChars), trim_right(trim_left(c.in, kChars), kChars));
  }
}

TEST(Trim, DefaultIsSpaceAndTab) {
  EXPECT_EQ(trim_left(" \t\nx"), "\nx");
  EXPECT_EQ(trim_right("x\n\t "), "x\n");
}

}  // namespace
}  // namespace base
