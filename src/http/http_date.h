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

// Reads an HTTP date in IMF-fixdate, RFC 850 or asctime form, tried in that
// order, as seconds since the Unix epoch (UTC). nullopt when it is in none.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace http
