/*
 * Splits Unix seconds into a day count and a second of the day, converts the days to year, month
 * and day, and writes each field at its fixed offset. The buffer overload does the work and writes
 * no terminating NUL; the string overload wraps it.
 */
#include "http/http_date.h"

namespace http {
namespace {

constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Day 0 is now 0000-03-01, so a leap day comes last in its year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 10 is January, which belongs to the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void format_http_date(std::int64_t t, char out[kHttpDateLength]) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  // Division truncates toward zero: t = -1 gives day 0, second -1, corrected to day -1, second
  // 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Day 0 was a Thursday; day -1 gives index 6, Wed.
  const auto wd = static_cast<std::size_t>(((days % 7) + 7) % 7);
  const char* w = kWeekdays[wd];
  const char* mo = kMonths[m - 1];
  out[0] = w[0];
  out[1] = w[1];
  out[2] = w[2];
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, d);
  out[7] = ' ';
  out[8] = mo[0];
  out[9] = mo[1];
  out[10] = mo[2];
  out[11] = ' ';
  // Clamped so the year fills exactly four digits.
  const auto yy = static_cast<unsigned>(y < 0 ? 0 : (y > 9999 ? 9999 : y));
  put2(out + 12, yy / 100);
  put2(out + 14, yy % 100);
  out[16] = ' ';
  const auto s = static_cast<unsigned>(secs);
  put2(out + 17, s / 3600);
  out[19] = ':';
  put2(out + 20, s / 60 % 60);
  out[22] = ':';
  put2(out + 23, s % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string format_http_date(std::int64_t unix_seconds) {
  std::string s(kHttpDateLength, ' ');
  format_http_date(unix_seconds, s.data());
  return s;
}

}  // namespace http
