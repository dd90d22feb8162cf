/*
 * Checks, decodes and writes percent-escapes. Decoding alternates between copying a run of plain
 * bytes whole and translating the "+" or escape that ended it, and gives up at the first malformed
 * escape.
 */
#include "base/percent.h"

namespace base {

bool has_valid_percent_escapes(std::string_view s) {
  // After a valid escape the search resumes 3 bytes on, at most at the end of `s`, where find
  // returns npos.
  for (auto i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (!is_valid_percent_escape(s, i)) return false;
  }
  return true;
}

bool percent_decode_into(std::string_view s, bool plus_is_space, std::string& out) {
  auto plain_run_end = [&](std::size_t from) {
    while (from < s.size() && s[from] != '%' && !(plus_is_space && s[from] == '+')) ++from;
    return from;
  };
  std::size_t i = plain_run_end(0);
  // Most names, values and paths carry no escape at all: copy them whole.
  out.assign(s.data(), i);
  if (i == s.size()) return true;
  out.reserve(s.size());
  while (i < s.size()) {
    // A run stops at "+" only when plus_is_space is set, so one found here stands for a space.
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
    } else {
      if (!is_valid_percent_escape(s, i)) return false;
      out.push_back(percent_escaped_byte(s, i));
      i += 3;
    }
    const std::size_t run_end = plain_run_end(i);
    out.append(s.data() + i, run_end - i);
    i = run_end;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  if (!percent_decode_into(s, plus_is_space, out)) return std::nullopt;
  return out;
}

void append_percent_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace base
