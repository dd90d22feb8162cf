// The byte rules of HTTP field lines (RFC 9110 5.1 and 5.5), for every reader
// of "name: value" lines: request heads, chunked trailers and multipart part
// headers. Pure constexpr checks; depends on nothing.
#pragma once

#include <array>
#include <string_view>

namespace http {

namespace field_syntax_detail {
constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr auto kTchar = make_tchar_table();
}  // namespace field_syntax_detail

// RFC 9110 tchar: the bytes of a token, such as a field name.
constexpr bool is_tchar(char c) {
  return field_syntax_detail::kTchar[static_cast<unsigned char>(c)];
}

// One or more tchar.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A byte a field value may hold: HTAB, SP, VCHAR (0x21-0x7E) and obs-text (0x80-0xFF).
constexpr bool is_field_value_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// A field line without its line end: a token name, the colon right after it
// (no white space before it), then value bytes. A line that begins with SP or
// HTAB (an obsolete folded continuation) is not one.
constexpr bool is_field_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  for (char c : line.substr(colon + 1)) {
    if (!is_field_value_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace http
