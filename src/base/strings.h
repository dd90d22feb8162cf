// Small string helpers shared by every subsystem. ASCII only: HTTP tokens,
// header names and media types are ASCII by definition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Hex digits and percent-escapes have a header of their own (base/percent.h);
// it comes with these helpers, so their users need no second include.
#include "base/percent.h"

namespace base {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}

// ASCII case-insensitive equality. Inline: header names are compared many
// times per request, and most comparisons end at the lengths.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
std::string to_lower(std::string_view s);

// Removes leading and trailing bytes that appear in `chars`.
std::string_view trim(std::string_view s, std::string_view chars = " \t");
// The same at one end only. The result stays a view into `s`, empty at its
// end (trim_left) or its start (trim_right) when every byte is trimmed.
std::string_view trim_left(std::string_view s, std::string_view chars = " \t");
std::string_view trim_right(std::string_view s, std::string_view chars = " \t");

// True when the comma-separated list `list` holds `token`, compared without case
// ("keep-alive, Upgrade" holds "upgrade").
bool has_token(std::string_view list, std::string_view token);

// Parses 1*DIGIT as an unsigned 64-bit number; nullopt on any other byte,
// on an empty text and on overflow. Inline: lengths are parsed on every answer.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // Nineteen digits cannot overflow 64 bits; longer texts are checked digit by digit.
  const bool may_overflow = s.size() > 19;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (may_overflow && v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The system's text for errno `err`, in lower case ("no such file or directory").
std::string errno_text(int err);

// Appends code point `cp` (at most U+10FFFF) in UTF-8.
void append_utf8(std::uint32_t cp, std::string& out);

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when it is not one.
// `s` is not empty.
std::size_t utf8_sequence_length(std::string_view s);

// True when all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Escapes for HTML text: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string html_escape_basic(std::string_view s);

}  // namespace base
