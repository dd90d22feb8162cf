// The HTML scanner: in templates, which escaper a print gets in element text,
// tags, attribute values, URLs, styles and the elements whose content is not
// HTML, and which texts it refuses; directly, where in a text a refusal points.
#include "templating/html_scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "templating/inference_checks.h"

namespace templating {
namespace {

using namespace test_support;

// The third field names the escapers of the prints in source order. A '|' joins a chain: in
// "url-path|attr" the place in the URL picks the first and the quoting the second. Only names are
// compared and nothing is rendered, so the fields a row prints need no values. In
// url_after_relative_word the text "page" holds no ':' or '/' yet, so the print could still
// complete a scheme, and the row wants url-scheme where url_path wants url-path.
const HoleCase kHoleCases[] = {
    // Element text and the elements that hold only text.
    {"text", "<p>{{.V}}</p>", {"html"}},
    {"title", "<title>{{.V}}</title>", {"html"}},
    {"textarea_has_no_tags", "<textarea><a title=\"{{.V}}\"></textarea>", {"html"}},
    {"raw_text_elements",
     "<noscript><a title={{.A}}></noscript><iframe><p title='{{.B}}'></iframe>",
     {"html", "html"}},
    {"script_tag_inside_raw_text",
     "<xmp><script>var s = \"</xmp><a title={{.V}}>",
     {"attr-unquoted"}},
    {"after_end_tag", "<b>x</b>{{.V}}", {"html"}},
    {"comment_passed_over", "<!-- <a href=\" -->{{.V}}", {"html"}},
    {"empty_comment", "<!-->{{.V}}", {"html"}},
    {"doctype", "<!doctype html>{{.V}}", {"html"}},
    {"lt_with_space", "1 < {{.V}}", {"html"}},
    // Ordinary attributes by quoting.
    {"attr_double", "<p title=\"{{.V}}\">", {"attr"}},
    {"attr_single", "<p title='{{.V}}'>", {"attr"}},
    {"attr_unquoted", "<p title={{.V}}>", {"attr-unquoted"}},
    {"attr_unquoted_after_text", "<p title=a{{.V}}>", {"attr-unquoted"}},
    {"attr_space_around_equals", "<p title = \"{{.V}}\">", {"attr"}},
    {"gt_inside_quoted_value", "<p title=\"a>b{{.V}}\">", {"attr"}},
    {"data_attribute", "<p data-email=\"{{.V}}\">", {"attr"}},
    {"after_attribute", "<p title=\"x\" class=\"{{.V}}\">{{.V}}", {"attr", "html"}},
    {"self_closing", "<br/>{{.V}}", {"html"}},
    // URL attributes: the part decides the encoding.
    {"url_start", "<a href=\"{{.V}}\">", {"url-start|attr"}},
    {"url_unquoted", "<a href={{.V}}>", {"url-start|attr-unquoted"}},
    {"url_path", "<img src=\"/img/{{.V}}.png\">", {"url-path|attr"}},
    {"url_after_scheme", "<a href=\"https://x.org/{{.V}}\">", {"url-path|attr"}},
    {"url_mailto", "<a href=\"mailto:{{.V}}\">", {"url-path|attr"}},
    {"url_query", "<a href=\"/s?q={{.V}}&amp;p={{.V}}\">", {"url-query|attr", "url-query|attr"}},
    {"url_fragment", "<a href=\"#{{.V}}\">", {"url-query|attr"}},
    {"url_leading_space", "<a href=\" {{.V}}\">", {"url-start|attr"}},
    {"url_after_relative_word", "<a href=\"page{{.V}}\">", {"url-scheme|attr"}},
    {"url_by_name",
     "<form action=\"{{.A}}\"><button formaction=\"{{.B}}\"><video poster=\"{{.C}}\">",
     {"url-start|attr", "url-start|attr", "url-start|attr"}},
    {"url_by_name_part",
     "<p data-src=\"{{.A}}\" xlink:href=\"{{.B}}\" imageurl=\"{{.C}}\">",
     {"url-start|attr", "url-start|attr", "url-start|attr"}},
    {"url_name_any_case", "<A HREF=\"{{.V}}\">", {"url-start|attr"}},
    {"script_any_case", "<SCRIPT>{{.V}}</SCRIPT>", {"js-value"}},
    // The browser ends a script at the first "</script", even inside a string.
    {"script_ends_inside_string", "<script>var s = \"</script><p>{{.V}}</p>", {"html"}},
    {"onclick_any_case", "<button ONCLICK=\"{{.V}}\">", {"js-value|attr"}},
    // Styles.
    {"style_element", "<style>p { color: {{.V}} }</style>", {"css"}},
    {"style_attribute", "<p style=\"color: {{.V}}\">", {"css|attr"}},
    {"style_attribute_unquoted", "<p style={{.V}}>", {"css|attr-unquoted"}},
    {"after_style", "<style>a{}</style>{{.V}}", {"html"}},
    {"lone_lt_in_style", "<style>a<{{.V}}</style>", {"css"}},
};

TEST(HtmlScanner, EscaperOfEachHole) {
  // A row that fails to parse or analyse comes back as a single error text instead of a list, so
  // the mismatch shows the message, and the rows after it still run.
  expect_holes(kHoleCases);
}

const RefusalCase kRefusals[] = {
    {"attr_name_split", "<a on{{if .C}}click{{end}}=\"x\">", "attribute name is split"},
    {"value_after_conditional_name", "<input {{if .C}}checked{{end}}=\"x\">",
     "attribute value follows a name that an action ends"},
    {"value_after_conditional_name_and_space", "<input {{if .C}}checked {{end}}=\"x\">",
     "must not begin with '='"},
    {"name_starting_with_equals", "<a =\"x\" href=\"{{.V}}\">", "must not begin with '='"},
    {"html_comment_end_split", "<!-- x -{{if .C}}->{{end}}", "comment end '-->' is split"},
    {"html_comment_in_script", "<script><!-- var x = {{.V}} --></script>",
     "'<!--' inside a <script>"},
    {"javascript_url_in_template", "<a href=\"javascript:{{.V}}\">", "scheme is javascript:"},
    {"javascript_url_any_case", "<a href=\" JavaScript:f({{.V}})\">", "scheme is javascript:"},
    {"data_url_in_template", "<img src=\"data:image/png;base64,{{.V}}\">", "scheme is javascript:"},
    {"scheme_formed_by_print", "<a href=\"{{.A}}:{{.B}}\">", "can't be known"},
    {"tag_name_split", "<scr{{if .C}}ipt{{end}}>", "tag name is split"},
    {"lt_before_action", "a<{{.V}}", "'<' ends the text just before an action"},
    {"end_tag_split_in_title", "<title>a</{{.V}}</title>", "end tag </title> is split"},
    {"end_tag_split_in_script", "<script>x = 1;</scr{{if .C}}ipt>{{end}}",
     "end tag </script> is split"},
};

TEST(HtmlScanner, RefusesWhatCantBeEscaped) {
  // The helper asserts that a row parses and then fails to execute, so the first row to break
  // either rule ends the loop and leaves later rows unchecked.
  expect_refusals(kRefusals);
}

// The offset is what the analysis turns into the line of an error.
struct OffsetCase {
  const char* name;
  const char* text;  // literal text in element text, followed by an action
  // Counted in bytes from 0 at the start of the text, with a newline as one byte: in "ab\n<" the
  // '<' is at 3.
  std::size_t at;
  const char* reason;
};

// Where the offset points depends on the refusal. A split tag name points at its '<', so "x <scr"
// gives 2. A split end tag points at the last byte of the text: in "<title>a</ti" the start tag
// fills 0 to 6 and the 'a' is 7, which puts the final 'i' at 11. In script_code the code begins
// after the 3 bytes of "<p>" and the 8 of "<script>", hence 11, although the regular expression
// opens later.
const OffsetCase kOffsetCases[] = {
    {"lt_at_end", "ab\n<", 3, "'<' ends the text"},
    {"tag_name_split", "x <scr", 2, "tag name is split"},
    {"name_starting_with_equals", "<a\n=x", 3, "must not begin with '='"},
    {"end_tag_split_at_last_byte", "<title>a</ti", 11, "end tag </title> is split"},
    {"lone_lt_in_title", "<title>a<", 8, "end tag </title> is split"},
    {"whole_end_tag_name_any_case", "<textarea>a</TextArea", 20, "end tag </textarea> is split"},
    {"comment_in_script", "<script>a; <!-- ", 11, "'<!--' inside a <script>"},
    // Script code and decoded values: the start of the code or value.
    {"script_code", "<p><script>var r = /a", 11, "inside a JS regular expression"},
    {"decoded_value", "<a onclick=\"f(&copy;", 12, "&copy is not supported"},
};

TEST(HtmlScanner, RefusalOffset) {
  for (const auto& c : kOffsetCases) {
    SCOPED_TRACE(c.name);
    // A default Context starts the scan in element text, so a row has to open for itself the tag,
    // attribute or element it is about.
    const auto t = detail::context_after(detail::Context{}, c.text);
    // The error is read below only once the result is known to hold one; a row that is accepted
    // ends the test here.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().offset, c.at);
    EXPECT_NE(t.error().message.find(c.reason), std::string::npos) << t.error().message;
  }
}

}  // namespace
}  // namespace templating
