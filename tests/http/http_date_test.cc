// HTTP dates: the three accepted layouts, what each refuses, and agreement
// between the writer and the reader, and the memo of the last second written.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Seconds since the epoch: 9075 whole days (784080000) plus 31777 for 08:49:37. One constant
// serves every row that spells this instant, so the layouts are held to the same answer.
constexpr std::int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One row of the table: the text handed to the parser and what must come back.
struct DateCase {
  const char* name;
  const char* text;
  // nullopt means the text must be refused. No number could stand for that, since 0 and negative
  // values are real dates here.
  std::optional<std::int64_t> want;
};

// Accepted texts come first, then refused ones, most of them one small change away from an
// accepted form. The row for year 9999 needs more than 32 bits, and the rows for 68 and 69 pin
// both sides of the two-digit year's century switch.
const DateCase kDateCases[] = {
    {"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
    {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
    {"asctime_space_padded", "Sun Nov  6 08:49:37 1994", kRfcExample},
    {"asctime_two_digits", "Sun Nov 06 08:49:37 1994", kRfcExample},
    {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"leap_day", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
    {"before_epoch", "Wed, 01 Jan 1969 00:00:00 GMT", -31536000},
    {"last_second_of_9999", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"rfc850_year_68_is_2068", "Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
    {"rfc850_year_69_is_1969", "Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
    // The weekday is a name from the list, not checked against the date.
    {"weekday_not_checked", "Mon, 06 Nov 1994 08:49:37 GMT", kRfcExample},

    {"empty", "", std::nullopt},
    {"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"lower_case_zone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
    {"other_zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"no_zone", "Sun, 06 Nov 1994 08:49:37", std::nullopt},
    {"leading_space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"trailing_space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"one_digit_day_in_imf", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"long_weekday_in_imf", "Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"short_weekday_in_rfc850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"four_digit_year_in_rfc850", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"zone_in_asctime", "Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"unknown_weekday", "Sum, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"unknown_month", "Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
    {"february_30", "Wed, 30 Feb 2000 00:00:00 GMT", std::nullopt},
    {"february_29_not_leap", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
    {"day_zero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"hour_24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"minute_60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"second_60", "Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
    {"sign_in_number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"wrong_separator", "Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
};

TEST(ParseHttpDate, Table) {
  for (const auto& c : kDateCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    EXPECT_EQ(http::parse_http_date(c.text), c.want);
  }
}

// Whatever is written reads back as the same second: across month and year
// ends, leap years and the centuries' exceptions.
TEST(ParseHttpDate, ReadsBackWhatIsWritten) {
  // Runs from the start of 1900 up to, not including, 2100. A step is 13 days, 1 hour and 7
  // seconds, so every month is hit at least twice and the time of day shifts too.
  for (std::int64_t t = -2208988800; t < 4102444800; t += 86400 * 13 + 3607) {
    SCOPED_TRACE(t);
    // A refused date fails as well, as nullopt never equals t. ASSERT stops at the first mismatch
    // instead of reporting thousands.
    ASSERT_EQ(http::parse_http_date(http::format_http_date(t)), t);
  }
}

// One memo serves both uses: the date alone, and the Date field line around
// it; a new second is formatted anew.
TEST(LastHttpDate, KeepsTheDateAndItsFieldLine) {
  http::LastHttpDate memo;
  EXPECT_EQ(memo.format(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(memo.line(kRfcExample), "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(memo.line(kRfcExample + 1), "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n");
  EXPECT_EQ(memo.format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(memo.line(0), "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
}

}  // namespace
