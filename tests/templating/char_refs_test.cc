// Character references: in templates, which references move the script and URL
// scanners and which are refused in script attributes; directly, what the
// decoder makes of each form of reference, strict or not, before an action or not.
#include "templating/char_refs.h"

#include <gtest/gtest.h>

#include <string>

#include "templating/inference_checks.h"

namespace templating {
namespace {

using namespace test_support;

// Each row gives a template and the escaper expected for its one action. The rows pass only if
// references are decoded before the scanners read the text: &quest; has to act as '?' to move the
// URL into its query, and &quot; has to open a JavaScript string. The last row opens the string
// with decimal 34 and names the same quote in hex, 0x22, after the action.
const HoleCase kHoleCases[] = {
    {"url_entity_question_mark", "<a href=\"/x&quest;{{.V}}\">", {"url-query|attr"}},
    {"onclick_entity_quote", "<button onclick=\"f(&quot;{{.V}}&quot;)\">", {"js-string|attr"}},
    {"onclick_numeric_quote", "<button onclick=\"f(&#34;{{.V}}&#x22;)\">", {"js-string|attr"}},
};

TEST(CharRefs, EscaperOfEachHole) {
  expect_holes(kHoleCases);
}

// The last field is a fragment of the message; the decode table below checks the full wording. In
// the second row the action falls between '&' and "quot;", so whether a quote appears there
// depends on .C and no single context fits.
const RefusalCase kRefusals[] = {
    {"unknown_reference_in_js_attr", "<a onclick=\"f(&copy;{{.V}})\">",
     "character reference &copy is not supported"},
    {"split_reference_in_js_attr", "<a onclick=\"f(&{{if .C}}quot;{{end}})\">",
     "character reference is split"},
};

TEST(CharRefs, RefusesWhatCantBeEscaped) {
  expect_refusals(kRefusals);
}

constexpr const char* kUnsupportedCopy =
    "the character reference &copy is not supported in a script attribute; write the character "
    "itself";
constexpr const char* kSplit = "a character reference is split by an action";
// U+FFFD in UTF-8, which stands in for NUL, surrogates and numbers past U+10FFFF.
const std::string kReplacement = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  std::string in;
  bool strict;
  // True when an action follows directly after `in`, so a reference still open at the end could be
  // completed by printed text.
  bool at_boundary;
  std::string want;   // the decoded text, when `error` is null
  const char* error;  // the whole message of a refusal
};

// 1114112 is 0x110000, one past the last code point, and the twenty-digit number exceeds 64 bits,
// so the decoder must not let it wrap into a valid one. The same open ending is read three ways:
// "&#3" becomes byte 3 when lenient, is refused as split when strict before an action, and "&#34"
// is accepted when strict at a plain end. An unfinished name such as "&quot" is reported as
// unsupported, not as split.
const DecodeCase kDecodeCases[] = {
    {"named", "a&amp;b&lt;&QUOT;", false, false, "a&b<\"", nullptr},
    {"named_needs_semicolon", "&lt&gt;", false, false, "&lt>", nullptr},
    {"named_is_case_sensitive", "&Amp;&Tab;&NewLine;", false, false, "&Amp;\t\n", nullptr},
    {"unknown_named_kept", "&copy; &", false, false, "&copy; &", nullptr},
    {"decimal_and_hex", "&#34;&#x27;&#X41", false, false, "\"'A", nullptr},
    {"numeric_semicolon_optional", "&#65x", false, false, "Ax", nullptr},
    {"astral", "&#x1F600;", false, false, "\xF0\x9F\x98\x80", nullptr},
    {"nul_replaced", "&#0;", false, false, kReplacement, nullptr},
    {"surrogate_replaced", "&#xD800;", false, false, kReplacement, nullptr},
    {"past_unicode_replaced", "&#1114112;", false, false, kReplacement, nullptr},
    {"huge_number_replaced", "&#99999999999999999999;", false, false, kReplacement, nullptr},
    {"no_digits_kept", "&#;&#x;", false, false, "&#;&#x;", nullptr},
    {"lenient_never_refuses", "&copy;x&#3", false, true, "&copy;x\x03", nullptr},
    {"strict_known", "f(&quot;x&#34;)", true, false, "f(\"x\")", nullptr},
    {"strict_unknown", "f(&copy;)", true, false, "", kUnsupportedCopy},
    {"strict_named_without_semicolon", "&amp x", true, false, "",
     "the character reference &amp is not supported in a script attribute; write the character "
     "itself"},
    {"strict_lone_ampersand", "a & b &", true, false, "a & b &", nullptr},
    {"strict_numeric_at_end", "&#34", true, false, "\"", nullptr},
    {"split_ampersand", "f(&", true, true, "", kSplit},
    {"split_hash", "f(&#", true, true, "", kSplit},
    {"split_digits", "f(&#3", true, true, "", kSplit},
    {"split_hex_digits", "f(&#x2", true, true, "", kSplit},
    {"whole_numeric_before_action", "f(&#34;", true, true, "f(\"", nullptr},
    {"split_name_is_unknown", "f(&quot", true, true, "",
     "the character reference &quot is not supported in a script attribute; write the character "
     "itself"},
};

TEST(CharRefs, Decode) {
  // One string serves all rows and starts with other text, so a decoder that appended instead of
  // replacing would fail on the first row.
  std::string out = "stale";
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const auto r = detail::decode_char_refs(c.in, c.strict, c.at_boundary, out);
    // Rows that expect a refusal stop here, so what `out` holds after a refusal is not fixed by
    // this test.
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().token, "templating.escape");
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace templating
