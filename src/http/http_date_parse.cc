// Reading HTTP dates from request headers (If-Modified-Since and friends).
// Only the three fixed layouts of RFC 9110 section 5.6.7 are accepted, exactly
// as written there: names are case-sensitive and nothing may surround the date.
#include <array>

#include "http/http_date.h"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian); m is 1..12.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at s[pos..pos+n).
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (word == n) return true;
  }
  return false;
}

// Month number 1..12 of a three-letter name, or 0.
unsigned month_number(std::string_view s) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (s == kMonthNames[i]) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// "HH:MM:SS" at s[pos..pos+8) as seconds of the day.
bool time_of_day(std::string_view s, std::size_t pos, std::int64_t& out) {
  unsigned h, m, sec;
  if (!digits(s, pos, 2, h) || !digits(s, pos + 3, 2, m) || !digits(s, pos + 6, 2, sec))
    return false;
  if (s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  out = static_cast<std::int64_t>(h) * 3600 + m * 60 + sec;
  return true;
}

std::optional<std::int64_t> assemble(std::int64_t year, unsigned month, unsigned day,
                                     std::int64_t secs) {
  if (month == 0 || day == 0 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + secs;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view s) {
  if (s.size() != kHttpDateLength) return std::nullopt;
  if (!one_of(s.substr(0, 3), kShortDays) || s.substr(3, 2) != ", ") return std::nullopt;
  unsigned day, year;
  std::int64_t secs;
  if (!digits(s, 5, 2, day) || s[7] != ' ' || s[11] != ' ' || !digits(s, 12, 4, year) ||
      s[16] != ' ' || !time_of_day(s, 17, secs) || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  return assemble(year, month_number(s.substr(8, 3)), day, secs);
}

// "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year of 69 and above is read
// as 19xx, below as 20xx, the usual pivot for this obsolete form.
std::optional<std::int64_t> parse_rfc850(std::string_view s) {
  const auto comma = s.find(',');
  if (comma == std::string_view::npos || !one_of(s.substr(0, comma), kLongDays))
    return std::nullopt;
  s.remove_prefix(comma);
  // ", 06-Nov-94 08:49:37 GMT"
  if (s.size() != 24 || s.substr(0, 2) != ", ") return std::nullopt;
  unsigned day, yy;
  std::int64_t secs;
  if (!digits(s, 2, 2, day) || s[4] != '-' || s[8] != '-' || !digits(s, 9, 2, yy) || s[11] != ' ' ||
      !time_of_day(s, 12, secs) || s.substr(20) != " GMT") {
    return std::nullopt;
  }
  const std::int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return assemble(year, month_number(s.substr(5, 3)), day, secs);
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a space and one digit.
std::optional<std::int64_t> parse_asctime(std::string_view s) {
  if (s.size() != 24 || !one_of(s.substr(0, 3), kShortDays) || s[3] != ' ' || s[7] != ' ') {
    return std::nullopt;
  }
  unsigned day, year;
  if (s[8] == ' ') {
    if (!digits(s, 9, 1, day)) return std::nullopt;
  } else if (!digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  std::int64_t secs;
  if (s[10] != ' ' || !time_of_day(s, 11, secs) || s[19] != ' ' || !digits(s, 20, 4, year)) {
    return std::nullopt;
  }
  return assemble(year, month_number(s.substr(4, 3)), day, secs);
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace http
