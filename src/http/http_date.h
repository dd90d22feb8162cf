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

// The last time formatted, kept: asked for the same second again (the Date
// of one second, the Last-Modified of a file asked for in a row), it costs
// no formatting. One per thread and use.
class LastHttpDate {
 public:
  std::string_view format(std::int64_t unix_seconds) {
    if (unix_seconds != seconds_ || !valid_) {
      format_http_date(unix_seconds, text_);
      seconds_ = unix_seconds;
      valid_ = true;
    }
    return std::string_view(text_, kHttpDateLength);
  }

 private:
  std::int64_t seconds_ = 0;
  bool valid_ = false;
  char text_[kHttpDateLength];
};

// Reads an HTTP date in IMF-fixdate, RFC 850 or asctime form, tried in that
// order, as seconds since the Unix epoch (UTC). nullopt when it is in none.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace http
