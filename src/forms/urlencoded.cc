#include "forms/urlencoded.h"

#include <algorithm>

#include "base/percent.h"

namespace forms {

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
      // "+" stands for a space in form text; a malformed escape drops the piece.
      if (!base::percent_decode_into(raw_name, true, field.first) ||
          !base::percent_decode_into(raw_value, true, field.second)) {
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
