#include "forms/urlencoded.h"

#include <algorithm>

#include "base/strings.h"

namespace forms {
namespace {

// Decodes one name or value into `out`. False when an escape is malformed:
// "%" not followed by two hex digits.
bool form_unescape(std::string_view s, std::string& out) {
  auto plain_run_end = [s](std::size_t from) {
    while (from < s.size() && s[from] != '%' && s[from] != '+') ++from;
    return from;
  };
  std::size_t i = plain_run_end(0);
  // Most names and values carry no escape at all: copy them whole.
  out.assign(s.data(), i);
  if (i == s.size()) return true;
  out.reserve(s.size());
  while (i < s.size()) {
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
    } else {
      if (s.size() - i < 3) return false;
      const int hi = base::hex_value(s[i + 1]);
      const int lo = base::hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
    }
    const std::size_t run_end = plain_run_end(i);
    out.append(s.data() + i, run_end - i);
    i = run_end;
  }
  return true;
}

}  // namespace

bool append_urlencoded(std::string_view text, FormFields& out, std::size_t max_pieces) {
  const auto pieces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  if (pieces > max_pieces) return false;
  // One allocation for the usual handful of fields; a text of mostly empty
  // pieces must not reserve far more than it will fill.
  out.reserve(out.size() + std::min<std::size_t>(pieces, 64));

  while (true) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // ";" was once a second separator; a piece holding one is ambiguous between
    // decoders that split there and those that do not, so it counts for neither.
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      const auto eq = piece.find('=');
      const std::string_view raw_name = piece.substr(0, eq);
      const std::string_view raw_value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      auto& field = out.emplace_back();
      if (!form_unescape(raw_name, field.first) || !form_unescape(raw_value, field.second)) {
        out.pop_back();
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return true;
}

FormFields decode_urlencoded(std::string_view text, std::size_t max_pieces) {
  FormFields out;
  append_urlencoded(text, out, max_pieces);
  return out;
}

}  // namespace forms
