// Fuzzes the URL-encoded form decoder with the whole input as the text. Every
// field must come from a piece whose escapes are all well formed (a malformed
// escape drops its piece, never leaks a raw "%"), the piece limit must cut at
// exactly the number of pieces, fields written back out in canonical encoding
// must decode to themselves, and the decoder fed in pieces must find the first
// value of a field that the whole-text decoder finds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/percent.h"
#include "forms/urlencoded.h"
#include "fuzz_check.h"

namespace {

using forms::FormFields;

// Occurrences of the escape of `c` ("%25" for '%', either case of hex digit).
std::size_t escapes_of(std::string_view s, char c) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (base::is_valid_percent_escape(s, i) && base::percent_escaped_byte(s, i) == c) ++n;
    i += 2;
  }
  return n;
}

std::size_t count(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// A decoded name or value against the raw text it came from: each '%' and
// '+' in it was spelled as an escape, and each escape cost two bytes.
void check_decoded(std::string_view raw, const std::string& decoded) {
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') ++escapes;
  }
  SRV_FUZZ_CHECK(decoded.size() == raw.size() - 2 * escapes, "each escape decodes to one byte");
  SRV_FUZZ_CHECK(count(decoded, '%') == escapes_of(raw, '%'), "a '%' in a field was sent as %25");
  SRV_FUZZ_CHECK(count(decoded, '+') == escapes_of(raw, '+'), "a '+' in a field was sent as %2B");
}

std::string encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (base::is_url_unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      base::append_percent_escape(static_cast<unsigned char>(c), out);
    }
  }
  return out;
}

// The first value of `name` fed to the streaming decoder in three pieces, cut
// at `a` and `b`.
std::optional<std::string> fed_first_value(std::string_view text, std::string_view name,
                                           std::size_t a, std::size_t b) {
  forms::UrlencodedFirstValue decoder(name);
  decoder.feed(text.substr(0, a));
  decoder.feed(text.substr(a, b - a));
  decoder.feed(text.substr(b));
  return decoder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormFields got = forms::decode_urlencoded(text);

  // The pieces that may give a field, in order; every other piece gives none.
  std::vector<std::string_view> kept;
  for (std::string_view rest = text;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty() && piece.find(';') == std::string_view::npos &&
        base::has_valid_percent_escapes(piece)) {
      kept.push_back(piece);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  SRV_FUZZ_CHECK(got.size() == kept.size(), "one field per well-formed piece, none for the others");
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto eq = kept[i].find('=');
    check_decoded(kept[i].substr(0, eq), got[i].first);
    check_decoded(eq == std::string_view::npos ? std::string_view{} : kept[i].substr(eq + 1),
                  got[i].second);
  }

  // The piece limit: exactly the number of pieces decodes, one fewer nothing.
  const std::size_t pieces = count(text, '&') + 1;
  FormFields limited{{"kept", "as is"}};
  SRV_FUZZ_CHECK(forms::append_urlencoded(text, limited, pieces), "a text at the limit decodes");
  SRV_FUZZ_CHECK(limited.size() == got.size() + 1 && limited.front().first == "kept" &&
                     FormFields(limited.begin() + 1, limited.end()) == got,
                 "appending keeps the fields before and adds the same fields");
  FormFields none{{"kept", "as is"}};
  SRV_FUZZ_CHECK(!forms::append_urlencoded(text, none, pieces - 1) && none.size() == 1,
                 "a text over the limit appends nothing");

  // The streaming decoder, cut where the input's first bytes say, for the
  // names of the first fields and for one that is likely absent.
  const std::size_t a = size == 0 ? 0 : data[0] % (size + 1);
  const std::size_t b = a + (size < 2 ? 0 : data[1] % (size - a + 1));
  std::vector<std::string> names = {"email"};
  for (std::size_t i = 0; i < got.size() && i < 3; ++i) names.push_back(got[i].first);
  for (const auto& name : names) {
    std::optional<std::string> want;
    for (const auto& [field, value] : got) {
      if (field == name) {
        want = value;
        break;
      }
    }
    SRV_FUZZ_CHECK(fed_first_value(text, name, a, b) == want,
                   "the streaming decoder finds the first value the whole-text one gives");
  }

  // Canonical encoding round trip.
  std::string again;
  for (const auto& [name, value] : got) {
    if (!again.empty()) again.push_back('&');
    again += encode(name) + "=" + encode(value);
  }
  SRV_FUZZ_CHECK(forms::decode_urlencoded(again) == got, "encoded fields decode to themselves");
  return 0;
}
