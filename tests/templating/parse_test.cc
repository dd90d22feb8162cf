// Parse errors: every way a file can fail to parse, with the exact message and
// the line it names.
#include <gtest/gtest.h>

#include <string>

#include "templating/template_set.h"

namespace templating {
namespace {

// `want` begins with the line number, so a row fixes the line as well as the wording.
struct ParseErrorCase {
  const char* name;
  std::string src;
  std::string want;  // the message after "template: t.html:"
};

const ParseErrorCase kParseErrors[] = {
    {"unclosed_action", "a\n{{.A", "2: unclosed action"},
    {"unclosed_action_at_end", "{{", "1: unclosed action"},
    {"empty_action", "{{ }}", "1: empty action"},
    {"unexpected_end", "x\n{{end}}", "2: unexpected {{end}}"},
    {"unexpected_else", "{{else}}", "1: unexpected {{else}}"},
    {"end_with_arguments", "{{if .A}}{{end .A}}", "1: unexpected tokens after end"},
    {"if_without_end", "x\n{{if .A}}\ny", "2: {{if}} has no matching {{end}}"},
    {"range_without_end", "{{range .L}}{{else}}", "1: {{range}} has no matching {{end}}"},
    {"else_if_without_end", "{{if .A}}{{else if .B}}", "1: {{if}} has no matching {{end}}"},
    {"else_after_else", "{{if .A}}{{else}}\n{{else}}{{end}}", "2: {{else}} after {{else}}"},
    {"else_with_junk", "{{if .A}}{{else .B}}{{end}}", "1: unexpected tokens after else"},
    {"missing_condition", "{{if}}{{end}}", "1: missing value for if"},
    {"define_nested", "{{if .A}}{{define \"x\"}}{{end}}{{end}}",
     "1: {{define}} is allowed only at the top level"},
    {"define_unquoted_name", "{{define x}}{{end}}", "1: {{define}} needs a quoted template name"},
    {"define_without_end", "{{define \"x\"}}abc", "1: {{define}} has no matching {{end}}"},
    {"define_with_else", "{{define \"x\"}}{{else}}{{end}}", "1: unexpected {{else}} in {{define}}"},
    {"block_without_end", "\n{{block \"x\" .}}abc", "2: {{block}} has no matching {{end}}"},
    {"template_unquoted_name", "{{template x}}", "1: {{template}} needs a quoted template name"},
    {"defined_twice", "{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
     "2: template \"a\" is defined twice"},
    {"block_and_define_twice", "{{block \"a\" .}}x{{end}}{{define \"a\"}}y{{end}}",
     "1: template \"a\" is defined twice"},
    {"unknown_function", "{{foo .A}}", "1: function \"foo\" is not defined"},
    {"unknown_function_as_argument", "{{not foo}}", "1: function \"foo\" is not defined"},
    {"function_as_value", "{{not len}}",
     "1: function len used as a value; put the call in parentheses"},
    {"keyword_as_value", "{{if end}}{{end}}", "1: unexpected keyword \"end\""},
    {"too_few_arguments", "{{eq .A}}",
     "1: wrong number of arguments for eq: want at least 2, got 1"},
    {"too_many_arguments", "{{not .A .B}}", "1: wrong number of arguments for not: want 1, got 2"},
    {"argument_to_value", "{{.A .B}}", "1: unexpected \".B\": only a function takes arguments"},
    {"pipe", "{{.A | len}}", "1: pipelines with | are not supported; use a function call"},
    {"undefined_variable", "{{$x}}", "1: undefined variable \"$x\""},
    {"variable_out_of_scope", "{{if .A}}{{$x := 1}}{{end}}\n{{$x}}",
     "2: undefined variable \"$x\""},
    {"assign_undeclared", "{{$x = 1}}", "1: undefined variable \"$x\""},
    {"two_variables_outside_range", "{{with $a, $b := .A}}{{end}}",
     "1: only {{range}} declares two variables"},
    {"three_range_variables", "{{range $a, $b, $c := .L}}{{end}}",
     "1: {{range}} declares one or two variables: {{range $i, $e := ...}}"},
    {"float", "{{1.5}}", "1: floating-point numbers are not supported: 1.5"},
    {"bad_number", "{{12ab}}", "1: bad number: 12ab"},
    {"number_overflow", "{{99999999999999999999}}", "1: bad number: 99999999999999999999"},
    {"unterminated_string", "{{\"abc}}", "1: unterminated quoted string"},
    {"string_across_lines", "{{\"a\nb\"}}", "1: unterminated quoted string"},
    {"unterminated_raw_string", "{{`abc}}", "1: unterminated raw string"},
    {"unknown_escape", "{{\"\\q\"}}", "1: unknown escape \\q in string"},
    {"bad_hex_escape", "{{\"\\xZZ\"}}", "1: malformed hexadecimal escape in string"},
    {"surrogate_escape", "{{\"\\ud800\"}}", "1: escape is not a valid code point"},
    {"unclosed_comment", "{{/* a }}", "1: unclosed comment"},
    {"comment_with_more", "{{/* a */ .A}}", "1: a comment must end with */}}"},
    {"unexpected_character", "{{.A @}}", "1: unexpected character '@' in action"},
    {"bad_field", "{{.A.}}", "1: bad field name in action"},
    {"empty_parentheses", "{{not ()}}", "1: empty parentheses"},
    {"unclosed_parenthesis", "{{not (len .A}}", "1: unclosed parenthesis"},
    {"stray_parenthesis", "{{.A)}}", "1: unexpected \")\": only a function takes arguments"},
};

TEST(Parse, ErrorsNameTheFileAndLine) {
  for (const auto& c : kParseErrors) {
    SCOPED_TRACE(c.name);
    // The source is given with a directory, while the expected message has only t.html: parse
    // errors use the base name of the path.
    auto set = TemplateSet::parse_sources({{"templates/t.html", c.src}});
    ASSERT_FALSE(set) << c.src;
    EXPECT_EQ(set.error().token, "templating.parse");
    // The whole message is compared, not a part of it, so a change of wording in the parser has to
    // be made in the table too.
    EXPECT_EQ(set.error().message, "template: t.html:" + c.want);
  }
}

// 300 levels are refused and 150 accepted, for actions and parentheses alike in the first case and
// for actions in the second. The exact limit is left open: it may move between those two numbers
// without breaking the test.
TEST(Parse, NestingIsBounded) {
  std::string deep_ifs;
  std::string deep_parens = "{{not ";
  for (int i = 0; i < 300; ++i) {
    // These ifs are never closed, so the expected message also shows that the depth is checked as
    // the actions open, before the missing {{end}} is noticed.
    deep_ifs += "{{if .A}}";
    deep_parens += "(not ";
  }
  // The innermost call gets an argument and the loop below closes each parenthesis it opened, so
  // the expression is well formed and depth is the only reason left to refuse it.
  deep_parens += ".A";
  for (int i = 0; i < 300; ++i) deep_parens += ")";
  deep_parens += "}}";
  auto ifs = TemplateSet::parse_sources({{"t.html", deep_ifs}});
  ASSERT_FALSE(ifs);
  EXPECT_EQ(ifs.error().message, "template: t.html:1: actions nested too deeply");
  auto parens = TemplateSet::parse_sources({{"t.html", deep_parens}});
  ASSERT_FALSE(parens);
  EXPECT_EQ(parens.error().message, "template: t.html:1: parentheses nested too deeply");

  // Within the limit, deep nesting is fine.
  std::string ok;
  for (int i = 0; i < 150; ++i) ok += "{{if .A}}";
  ok += "x";
  for (int i = 0; i < 150; ++i) ok += "{{end}}";
  // Here each {{if}} has its {{end}}, since a missing one would fail the parse whatever the depth.
  EXPECT_TRUE(TemplateSet::parse_sources({{"t.html", ok}}));
}

}  // namespace
}  // namespace templating
