// Percent-encoding (RFC 3986 2.1): what a well-formed "%XX" is, how text is
// decoded, and the byte sets the server's encoders leave alone. Every reader
// and writer of escapes (paths, forms, template URLs) takes its rules from
// here. Depends on nothing.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when an escape starts at s[i]: a "%" and two hex digits of either case.
constexpr bool is_valid_percent_escape(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// The byte the escape at s[i] stands for; is_valid_percent_escape(s, i) must hold.
constexpr char percent_escaped_byte(std::string_view s, std::size_t i) {
  return static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
}

// True when every "%" in `s` starts a valid escape.
bool has_valid_percent_escapes(std::string_view s);

// Replaces `out` with `s` decoded: each "%XX" becomes its byte, and "+" becomes
// a space when `plus_is_space` (form text) or stays "+" (paths). False when an
// escape is malformed; `out` then holds an unspecified prefix.
bool percent_decode_into(std::string_view s, bool plus_is_space, std::string& out);

// The same as a value; nullopt when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

// A URL path decoded: "+" stays "+".
inline std::optional<std::string> percent_decode_path(std::string_view s) {
  return percent_decode(s, false);
}

// Appends "%XX" for `c`, with upper-case hex digits.
void append_percent_escape(unsigned char c, std::string& out);

// RFC 3986 unreserved: letters, digits and - . _ ~.
constexpr bool is_url_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

namespace detail {
// The byte sets below as tables: paths are checked byte by byte on every request.
constexpr std::array<bool, 256> byte_table(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    t[c] = is_url_unreserved(ch) || extra.find(ch) != std::string_view::npos;
  }
  return t;
}
inline constexpr std::array<bool, 256> kPathUnescaped = byte_table("$&+,/:;=@");
inline constexpr std::array<bool, 256> kEncodedPath = byte_table("!$&'()*+,;=:@[]/");
}  // namespace detail

// The bytes the server writes as they stand when it percent-encodes a decoded
// path: unreserved and $ & + , / : ; = @. Everything else, ' ( ) ! * [ ]
// included, is escaped.
constexpr bool is_path_byte_unescaped(char c) {
  return detail::kPathUnescaped[static_cast<unsigned char>(c)];
}

// The bytes an encoded path may hold as sent, besides escapes: unreserved,
// the sub-delims ! $ & ' ( ) * + , ; =, and : @ [ ] /.
constexpr bool is_encoded_path_byte(char c) {
  return detail::kEncodedPath[static_cast<unsigned char>(c)];
}

}  // namespace base
