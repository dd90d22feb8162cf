// HTTP dates: written in IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read in
// the three forms that HTTP allows (IMF-fixdate, RFC 850, asctime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Length of an IMF-fixdate text.
inline constexpr std::size_t kHttpDateLength = 29;

// Writes `unix_seconds` (UTC) as IMF-fixdate into out[0..29).
void format_http_date(std::int64_t unix_seconds, char out[kHttpDateLength]);
std::string format_http_date(std::int64_t unix_seconds);

// The last second formatted, kept: asked for the same second again, it costs
// no formatting. Each use keeps one per thread: the writer's for the Date
// field of its answers (the current second, asked for by every answer), the
// static route's for Last-Modified (files asked for in a row often share
// their time).
class LastHttpDate {
 public:
  constexpr LastHttpDate() {
    text_[sizeof text_ - 2] = '\r';
    text_[sizeof text_ - 1] = '\n';
  }
  // `unix_seconds` as IMF-fixdate.
  std::string_view format(std::int64_t unix_seconds) {
    return std::string_view(line(unix_seconds).data() + kDatePrefix.size(), kHttpDateLength);
  }
  // The field line "Date: <IMF-fixdate>\r\n" of `unix_seconds`.
  std::string_view line(std::int64_t unix_seconds) {
    if (unix_seconds != seconds_ || !valid_) {
      format_http_date(unix_seconds, text_ + kDatePrefix.size());
      seconds_ = unix_seconds;
      valid_ = true;
    }
    return std::string_view(text_, sizeof text_);
  }

 private:
  static constexpr std::string_view kDatePrefix = "Date: ";
  std::int64_t seconds_ = 0;
  bool valid_ = false;
  char text_[kDatePrefix.size() + kHttpDateLength + 2] = {'D', 'a', 't', 'e', ':', ' '};
};

// Reads an HTTP date in IMF-fixdate, RFC 850 or asctime form, tried in that
// order, as seconds since the Unix epoch (UTC). nullopt when it is in none.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace http
