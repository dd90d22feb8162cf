/*
 * Text helpers that work byte by byte: trimming, list look-up, HTML escaping, and writing and
 * checking UTF-8. Trimming returns views of the caller's text, so that text must outlive them,
 * while the functions that change text build a new string. Validation steps through its input one
 * sequence at a time, with a length of 0 as the sign of a bad one.
 */
#include "base/strings.h"

#include <string.h>

namespace base {
namespace {

// strerror_r is the GNU variant (returning the text) or the XSI one (filling
// the buffer); these overloads accept either.
[[maybe_unused]] const char* strerror_text(int, const char* buf) {
  return buf;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) {
  return text;
}

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  // The return type of strerror_r picks the overload at compile time. The buffer starts zeroed, so
  // it reads as an empty string if nothing was written to it.
  return to_lower(strerror_text(strerror_r(err, buf, sizeof buf), buf));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {
// The sets trimmed are a few bytes long: a plain loop beats a search call per byte.
bool in_set(std::string_view chars, char c) {
  for (const char x : chars) {
    if (x == c) return true;
  }
  return false;
}
std::size_t first_kept(std::string_view s, std::string_view chars) {
  std::size_t i = 0;
  while (i < s.size() && in_set(chars, s[i])) ++i;
  return i;
}
std::size_t end_kept(std::string_view s, std::string_view chars) {
  std::size_t n = s.size();
  while (n > 0 && in_set(chars, s[n - 1])) --n;
  return n;
}
}  // namespace

std::string_view trim(std::string_view s, std::string_view chars) {
  const std::size_t first = first_kept(s, chars);
  // When every byte is trimmed, end_kept would be 0 and lie before first, so the subtraction is
  // not reached.
  if (first == s.size()) return {};
  return s.substr(first, end_kept(s, chars) - first);
}

std::string_view trim_left(std::string_view s, std::string_view chars) {
  return s.substr(first_kept(s, chars));
}

std::string_view trim_right(std::string_view s, std::string_view chars) {
  return s.substr(0, end_kept(s, chars));
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the count is npos, which takes the whole rest of the list.
    const auto item = trim(list.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits (2), the middle 6 (02) and the low 6 (2C), each under
    // its marker bits.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string html_escape_basic(std::string_view s) {
  std::string out;
  // Each byte yields at least one, so this is the least the result needs; escapes may still make
  // it grow.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte without a size check, which is why the text must not be empty.
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;  // range of the byte after the lead
  // C0 and C1 could only start overlong forms of ASCII, so they end in the 0 branch, as do stray
  // continuation bytes.
  if (in_range(lead, 0xC2, 0xDF)) {
    len = 2;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    len = 3;
    // After E0, a byte below A0 would encode something under U+0800, an overlong form; after ED,
    // one above 9F would be a surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    len = 4;
    // Likewise F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text gives 0 before b(1) is
  // read.
  if (s.size() < len || !in_range(b(1), lo, hi)) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!in_range(b(i), 0x80, 0xBF)) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    // n is at least 1 here, so the loop always advances; an empty text is valid.
    i += n;
  }
  return true;
}

}  // namespace base
