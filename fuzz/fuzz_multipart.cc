// Fuzzes the multipart/form-data reader and the header parameter parser it
// depends on. Input: a split byte, a limits byte, a Content-Type line up to the
// first "\n", then the body. The body must give the same fields (or the same
// error) in one piece, in two and byte by byte; tight limits only ever turn a
// success into an error; and the fields written out as a fresh body, and the
// Content-Type's parameters written out again, must parse to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forms/multipart.h"
#include "fuzz_check.h"

namespace {

using forms::FormFields;
using forms::MultipartLimits;
using forms::MultipartParser;

// Fields, or the error token (fields left empty).
struct Outcome {
  bool ok = false;
  std::string token;
  FormFields fields;
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces ending at `cuts`, each an exact copy so that ASan
// sees a read past it. Stops at the first feed that wants no more, unless
// `feed_all`, which must change nothing.
Outcome parse(std::string_view boundary, const MultipartLimits& limits, std::string_view body,
              const std::vector<std::size_t>& cuts, bool feed_all = false) {
  MultipartParser p(boundary, limits);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    const std::vector<char> piece(body.begin() + static_cast<std::ptrdiff_t>(from),
                                  body.begin() + static_cast<std::ptrdiff_t>(cut));
    from = cut;
    if (!p.feed(std::string_view(piece.data(), piece.size())) && !feed_all) break;
  }
  auto r = p.finish();
  if (!r) return Outcome{false, r.error().token, {}};
  return Outcome{true, {}, std::move(*r)};
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The parameters of a parsed header written out again in canonical form.
void check_params_round_trip(const forms::HeaderParams& h, std::string_view original) {
  SRV_FUZZ_CHECK(!h.value.empty() && h.value.find(';') == std::string::npos,
                 "a value before any ';'");
  SRV_FUZZ_CHECK(forms::media_type_of(original) == h.value, "media_type_of agrees with the parser");
  SRV_FUZZ_CHECK(h.params.bytes_held() <= 3 * original.size(),
                 "the list holds at most 3x the header");
  std::string text = h.value;
  for (std::size_t i = 0; i < h.params.size(); ++i) {
    const auto& [name, value] = h.params[i];
    SRV_FUZZ_CHECK(!name.empty(), "parameters have names");
    for (char c : name) SRV_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "parameter names are lower case");
    for (std::size_t j = 0; j < i; ++j) SRV_FUZZ_CHECK(h.params[j].name != name, "no name twice");
    text += "; " + std::string(name) + "=" + quote(value);
  }
  auto again = forms::parse_header_params(text);
  SRV_FUZZ_CHECK(again.has_value(), "canonical parameters parse");
  SRV_FUZZ_CHECK(again->value == h.value && again->params == h.params,
                 "canonical parameters parse to themselves");
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t split_byte = data[0];
  const std::uint8_t limits_byte = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto nl = rest.find('\n');
  const std::string_view content_type = rest.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

  if (auto params = forms::parse_header_params(content_type)) {
    check_params_round_trip(*params, content_type);
  }
  std::string boundary = "b";
  if (auto b = forms::parse_multipart_boundary(content_type)) {
    SRV_FUZZ_CHECK(!b->empty() && b->size() <= 70 && b->back() != ' ',
                   "a boundary of 1 to 70 bytes");
    boundary = *b;
  }

  const MultipartLimits defaults;
  const std::size_t n = body.size();
  const Outcome one = parse(boundary, defaults, body, {n});
  SRV_FUZZ_CHECK(one.ok != !one.token.empty(), "an error has a token, a success none");
  SRV_FUZZ_CHECK(one.ok || one.fields.empty(), "a failed body gives no fields");
  SRV_FUZZ_CHECK(parse(boundary, defaults, body, {n * split_byte / 255, n}) == one,
                 "two pieces parse as one");
  SRV_FUZZ_CHECK(parse(boundary, defaults, body, {n * split_byte / 255, n}, true) == one,
                 "bytes after the parser wants no more change nothing");
  if (n <= 2048) {
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i <= n; ++i) bytes.push_back(i);
    SRV_FUZZ_CHECK(parse(boundary, defaults, body, bytes) == one,
                   "byte by byte parses as one piece");
  }

  if (one.ok) {
    const std::string delimiter = "\r\n--" + boundary;
    for (const auto& [name, value] : one.fields) {
      SRV_FUZZ_CHECK(!name.empty(), "a field has a name");
      SRV_FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos, "a field name is one line");
      for (std::string_view after : {"-", " ", "\t", "\r"}) {
        SRV_FUZZ_CHECK(!contains(value, delimiter + std::string(after)),
                       "a value never holds a delimiter line");
      }
    }
    SRV_FUZZ_CHECK(one.fields.size() <= defaults.max_parts, "no more fields than parts");
  }

  // Tight limits, chosen by the limits byte: a success under them is the
  // same success under the defaults.
  MultipartLimits tight;
  tight.max_parts = 1 + (limits_byte & 3);
  tight.max_header_lines = 1 + ((limits_byte >> 2) & 3);
  tight.max_field_bytes = 200 + 16 * ((limits_byte >> 4) & 7);
  tight.max_part_header_bytes = (limits_byte & 0x80) ? 64 : defaults.max_part_header_bytes;
  const Outcome small = parse(boundary, tight, body, {n});
  SRV_FUZZ_CHECK(parse(boundary, tight, body, {n * split_byte / 255, n}) == small,
                 "two pieces parse as one under tight limits too");
  SRV_FUZZ_CHECK(!small.ok || small == one, "limits only turn a success into an error");

  // The fields as a fresh body with a boundary that none of them holds.
  if (one.ok) {
    std::string fresh = "fuzz-boundary";
    for (bool clash = true; clash;) {
      clash = false;
      for (const auto& [name, value] : one.fields) clash = clash || contains(value, fresh);
      if (clash) fresh += "x";
    }
    std::string again = "preamble";
    for (const auto& [name, value] : one.fields) {
      again += "\r\n--" + fresh + "\r\nContent-Disposition: form-data; name=" + quote(name) +
               "\r\n\r\n" + value;
    }
    again += "\r\n--" + fresh + "--\r\nepilogue";
    SRV_FUZZ_CHECK(parse(fresh, defaults, again, {again.size()}) == one,
                   "fields written as a fresh body parse to themselves");
  }
  return 0;
}
