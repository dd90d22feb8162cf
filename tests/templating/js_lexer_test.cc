// The script lexer: in templates, which escaper a print in script code gets
// after strings, comments, regular expressions and divisions, and where an
// action in script is refused; directly, what a '/' means after a run of code
// and which tokens an action may not split.
#include "templating/js_lexer.h"

#include <gtest/gtest.h>

#include "templating/inference_checks.h"

namespace templating {
namespace {

using namespace test_support;

// Several rows hide a quote or slash that would mislead the lexer if misread. In
// script_after_regexp the '/' and '"' inside [...] neither end the expression nor open a string,
// so the later print is still code. In script_after_division a '/' taken for a regular expression
// would swallow the quote, and the print would not get js-string. In script_line_comment both
// prints get js-value, the first inside the comment and the second after the newline that ends it.
const HoleCase kHoleCases[] = {
    // Scripts: element content and on* attributes.
    {"script_code", "<script>var x = {{.V}};</script>", {"js-value"}},
    {"script_double_string", "<script>var x = \"a{{.V}}\";</script>", {"js-string"}},
    {"script_single_string", "<script>var x = 'a{{.V}}';</script>", {"js-string"}},
    {"script_escaped_quote", "<script>var x = \"\\\"{{.V}}\";</script>", {"js-string"}},
    {"script_after_string", "<script>f(\"a\", {{.V}})</script>", {"js-value"}},
    {"script_line_comment", "<script>// {{.V}}\n{{.W}}</script>", {"js-value", "js-value"}},
    {"script_block_comment", "<script>/* \" */ {{.V}}</script>", {"js-value"}},
    {"script_after_regexp", "<script>var r = /[/\"]/; f({{.V}})</script>", {"js-value"}},
    {"script_after_division", "<script>var x = a / b; y = \"{{.V}}\"</script>", {"js-string"}},
    {"script_regexp_after_keyword", "<script>return /\"/.test({{.V}})</script>", {"js-value"}},
    {"script_template_literal_closed", "<script>var s = `a\"b`; f({{.V}})</script>", {"js-value"}},
    {"onclick_code", "<button onclick=\"f({{.V}})\">", {"js-value|attr"}},
    {"onclick_string", "<button onclick=\"f('{{.V}}')\">", {"js-string|attr"}},
    {"onclick_unquoted", "<button onclick=f({{.V}})>", {"js-value|attr-unquoted"}},
};

TEST(JsLexer, EscaperOfEachHole) {
  expect_holes(kHoleCases);
}

// In js_ambiguous_slash one branch ends in "a", after which a '/' divides, and the other in "(",
// after which it starts a regular expression. The text after {{end}} is shared by both branches,
// so neither reading holds for both.
const RefusalCase kRefusals[] = {
    {"js_regexp", "<script>var r = /a{{.V}}/;</script>", "inside a JS regular expression"},
    {"js_template_literal", "<script>var s = `{{.V}}`;</script>", "JS template literal"},
    {"js_template_substitution", "<script>var s = `${a}`;</script>", "${...}"},
    {"js_ambiguous_slash", "<script>{{if .C}}a{{else}}({{end}}/x/.test(s)</script>",
     "could start a regular expression or be a division"},
    {"js_slash_before_action", "<script>var x = a /{{if .C}}/{{end}}</script>",
     "'/' ends the script text"},
    {"js_backslash_before_action", "<script>var x = \"a\\{{.V}}\"</script>",
     "ends with a backslash"},
    {"html_close_in_js_attr", "<a onclick=\"x-->{{.V}}\">", "'-->' in script code"},
};

TEST(JsLexer, RefusesWhatCantBeEscaped) {
  expect_refusals(kRefusals);
}

using detail::Context;
using detail::Delim;
using detail::JsCtx;
using detail::State;

// A row runs the lexer once over a single run of code. When `error` is set, `state` and `js` are
// not compared, and the refusal rows carry filler there.
struct ScanCase {
  const char* name;
  JsCtx start;  // what a '/' meant before the code
  const char* code;
  // True when an action follows the code, false when the element ends there. It decides the
  // outcome for a token that an action could complete: "a /" is refused before an action and
  // accepted at the end of the element.
  bool at_boundary;
  State state;        // where the code leaves the lexer, when `error` is null
  JsCtx js;           // what a '/' would mean next (checked in kJS and comments)
  const char* error;  // part of the refusal
};

// Rows start from the opposite meaning where the code should change it, so a lexer that did
// nothing would fail them: "return" starts at kDivOp and must reach kRegexp. In
// code_settles_unknown the 'a' settles the meaning before the '/' is reached, so the slash
// divides, and the final '+' leaves kRegexp. In line_comment_ends_at_u2028 the three bytes are
// U+2028, a line end in JavaScript; the 'x' after it is code again and gives kDivOp.
const ScanCase kScanCases[] = {
    {"identifier_divides", JsCtx::kRegexp, "x = y", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"number_divides", JsCtx::kRegexp, "x = 1.5 ", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"keyword_starts_regexp", JsCtx::kDivOp, "return", true, State::kJS, JsCtx::kRegexp, nullptr},
    {"name_ending_in_keyword", JsCtx::kRegexp, "areturn", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"operator_starts_regexp", JsCtx::kDivOp, "x =", true, State::kJS, JsCtx::kRegexp, nullptr},
    {"postfix_divides", JsCtx::kRegexp, "x++", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"binary_plus_starts_regexp", JsCtx::kDivOp, "x +", true, State::kJS, JsCtx::kRegexp, nullptr},
    {"bracket_divides", JsCtx::kRegexp, "f(a[0]) ", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"space_keeps_meaning", JsCtx::kDivOp, " \n\t", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"code_settles_unknown", JsCtx::kUnknown, "a / 2 +", true, State::kJS, JsCtx::kRegexp, nullptr},
    {"after_regexp", JsCtx::kRegexp, "x = /[/]\\//", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"after_template_literal", JsCtx::kRegexp, "`a\\`b`", true, State::kJS, JsCtx::kDivOp, nullptr},
    {"block_comment_keeps_meaning", JsCtx::kRegexp, "return /* a */", true, State::kJS,
     JsCtx::kRegexp, nullptr},
    {"open_block_comment", JsCtx::kRegexp, "a /* x", true, State::kJSBlockCmt, JsCtx::kDivOp,
     nullptr},
    {"line_comment_ends_at_u2028", JsCtx::kRegexp, "// a\xE2\x80\xA8x", true, State::kJS,
     JsCtx::kDivOp, nullptr},
    {"open_string", JsCtx::kRegexp, "s = 'a\\'", true, State::kJSSqStr, JsCtx::kRegexp, nullptr},
    {"slash_at_end_of_element", JsCtx::kRegexp, "a /", false, State::kJS, JsCtx::kRegexp, nullptr},
    {"slash_before_action", JsCtx::kRegexp, "a /", true, State::kJS, JsCtx::kRegexp,
     "a '/' ends the script text before an action"},
    {"slash_after_unknown", JsCtx::kUnknown, " /x/", true, State::kJS, JsCtx::kRegexp,
     "could start a regular expression or be a division"},
    {"substitution", JsCtx::kRegexp, "`${a}`", false, State::kJS, JsCtx::kRegexp, "${...}"},
    {"dollar_before_action", JsCtx::kRegexp, "`a$", true, State::kJS, JsCtx::kRegexp, "${...}"},
    {"dollar_at_end_of_element", JsCtx::kRegexp, "`a$", false, State::kJS, JsCtx::kDivOp, nullptr},
    {"backslash_before_action", JsCtx::kRegexp, "'a\\", true, State::kJS, JsCtx::kRegexp,
     "ends with a backslash"},
    {"comment_end_split", JsCtx::kRegexp, "/* a *", true, State::kJS, JsCtx::kRegexp,
     "'*/' is split by an action"},
    {"html_comment_open", JsCtx::kRegexp, "a <!-- b", false, State::kJS, JsCtx::kRegexp,
     "'<!--' in script code"},
};

TEST(JsLexer, Scan) {
  for (const auto& c : kScanCases) {
    SCOPED_TRACE(c.name);
    // Fields not set here keep their defaults, and the last check of the loop compares them too.
    Context in;
    in.state = State::kJS;
    in.js = c.start;
    in.delim = Delim::kDouble;  // as in an on* attribute
    const auto r = detail::scan_js(in, c.code, c.at_boundary);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().token, "templating.escape");
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      // A refusal holds no context to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->state, c.state);
    if (c.state == State::kJS || c.state == State::kJSBlockCmt) {
      EXPECT_EQ(r->js, c.js);
    }
    // The copy takes back the two fields that a scan may change, so comparing whole contexts shows
    // a change in any other field that the comparison covers, `delim` among them.
    Context rest = *r;
    rest.state = in.state;
    rest.js = in.js;
    EXPECT_EQ(rest, in) << "only the state and the meaning of '/' change";
  }
}

}  // namespace
}  // namespace templating
