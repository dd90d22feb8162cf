// Character reference decoding for the attribute scanner: numeric references
// and a short table of named ones, decoded as the browser decodes them.
#include "templating/char_refs.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/strings.h"

namespace templating::detail {
namespace {

struct NamedRef {
  std::string_view name;
  std::string_view text;
};

// The references that decode to characters the script and URL scanners care
// about, plus the common ones; others are refused inside script attributes.
constexpr NamedRef kNamedRefs[] = {
    {"amp", "&"},      {"AMP", "&"},    {"lt", "<"},          {"LT", "<"},     {"gt", ">"},
    {"GT", ">"},       {"quot", "\""},  {"QUOT", "\""},       {"apos", "'"},   {"colon", ":"},
    {"sol", "/"},      {"bsol", "\\"},  {"quest", "?"},       {"num", "#"},    {"Tab", "\t"},
    {"NewLine", "\n"}, {"grave", "`"},  {"lpar", "("},        {"rpar", ")"},   {"ast", "*"},
    {"midast", "*"},   {"excl", "!"},   {"lsqb", "["},        {"rsqb", "]"},   {"lcub", "{"},
    {"rcub", "}"},     {"dollar", "$"}, {"equals", "="},      {"plus", "+"},   {"comma", ","},
    {"period", "."},   {"semi", ";"},   {"percnt", "%"},      {"commat", "@"}, {"lowbar", "_"},
    {"verbar", "|"},   {"Hat", "^"},    {"nbsp", "\xC2\xA0"},
};

// What the browser makes of a numeric reference: NUL, surrogates and values out
// of range become U+FFFD.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  base::append_utf8(cp, out);
}

base::Error split_reference() {
  return base::make_error(base::Errc::kInvalidInput, "templating.escape",
                          "a character reference is split by an action");
}

}  // namespace

// The scanner must not misread what the browser decodes: in strict mode every
// reference is either decoded here exactly as the browser would or refused.
base::Result<void> decode_char_refs(std::string_view s, bool strict, bool boundary,
                                    std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      const std::size_t digits = j;
      std::uint32_t cp = 0;
      while (j < s.size() && (hex ? base::hex_value(s[j]) >= 0 : base::is_digit(s[j]))) {
        cp = std::min<std::uint32_t>(
            cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(base::hex_value(s[j])), 0x110000);
        ++j;
      }
      if (j == digits) {
        if (strict && boundary && j == s.size()) {
          return split_reference();
        }
        out.push_back('&');
        continue;
      }
      if (j == s.size() && strict && boundary) {
        return split_reference();
      }
      if (j < s.size() && s[j] == ';') ++j;
      append_utf8(cp, out);
      i = j - 1;
      continue;
    }
    while (j < s.size() && base::is_alnum(s[j])) ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (name.empty()) {
      if (strict && boundary && j == s.size()) {
        return split_reference();
      }
      out.push_back('&');
      continue;
    }
    const NamedRef* found = nullptr;
    if (j < s.size() && s[j] == ';') {
      for (const auto& r : kNamedRefs) {
        if (r.name == name) found = &r;
      }
    }
    if (found != nullptr) {
      out.append(found->text);
      i = j;
      continue;
    }
    if (strict) {
      return base::make_error(base::Errc::kInvalidInput, "templating.escape",
                              "the character reference &" + std::string(name) +
                                  " is not supported in a script attribute; write the character "
                                  "itself");
    }
    out.push_back('&');
  }
  return {};
}

}  // namespace templating::detail
