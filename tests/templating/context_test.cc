// Context inference as a whole, apart from the escape functions: how contexts
// carry through prints, branches, loops and calls and where they may not meet,
// errors that name the place of the action, and end to end, what the attacks
// that matter for each context turn into. The scanners have their own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "templating/inference_checks.h"
#include "templating/template_set.h"

namespace templating {
namespace {

using namespace test_support;

// The last field lists the distinct escapers a template needs, so call_two_contexts has one {{.V}}
// but two entries, because "v" is called once in text and once in an attribute. In
// url_join_uncertain one branch has reached the path and the other has written nothing, and the
// join takes the stricter url-scheme. In js_join_without_slash a following slash would mean
// division after "a" but a regular expression after "(", and the join is accepted because no slash
// follows.
const HoleCase kHoleCases[] = {
    // After a print, a URL's scheme is not settled.
    {"url_may_continue_scheme", "<a href=\"{{.A}}{{.B}}\">", {"url-start|attr", "url-scheme|attr"}},
    // Control structures carry the context through.
    {"if_in_tag", "<input {{if .C}}checked{{end}} value=\"{{.V}}\">", {"attr"}},
    {"if_after_value", "<option value=\"{{.V}}\"{{if .C}} selected{{end}}>", {"attr"}},
    {"if_name_and_space", "<option {{if .C}}selected {{end}}value=\"{{.V}}\">", {"attr"}},
    {"if_inside_value", "<p class=\"a {{if .C}}b {{.V}}{{else}}c{{end}}\">", {"attr"}},
    {"range_rows", "<table>{{range .L}}<tr><td>{{.}}</td></tr>{{end}}</table>", {"html"}},
    {"range_in_tag", "<p {{range .L}} data-x=\"{{.}}\"{{end}}>", {"attr"}},
    {"url_join_uncertain", "<a href=\"{{if .C}}/x{{end}}{{.V}}\">", {"url-scheme|attr"}},
    {"url_join_path_query", "<a href=\"/a{{if .C}}?b=1{{end}}&amp;c={{.V}}\">", {"url-query|attr"}},
    {"js_join_without_slash", "<script>{{if .C}}a{{else}}({{end}} {{.V}})</script>", {"js-value"}},
    // Templates are analysed in the context they are called in.
    {"call_two_contexts",
     "{{define \"v\"}}{{.V}}{{end}}<p>{{template \"v\" .}}</p><p title=\"{{template \"v\" .}}\">",
     {"html", "attr"}},
    {"call_inside_url",
     "{{define \"u\"}}/p/{{.ID}}?q={{.Q}}{{end}}<a href=\"{{template \"u\" .}}\">",
     {"url-path|attr", "url-query|attr"}},
    {"callee_closes_attribute",
     "{{define \"end\"}}x\">{{end}}<a title=\"{{template \"end\"}}{{.V}}",
     {"html"}},
    {"block", "<p>{{block \"b\" .}}{{.V}}{{end}}</p>", {"html"}},
    {"recursion_same_context",
     "{{define \"r\"}}{{.V}}{{range .L}}{{template \"r\" .}}{{end}}{{end}}<ul>{{template \"r\" "
     ".}}</ul>",
     {"html"}},
    // Declarations print nothing, so they get no escaper.
    {"declaration", "<a {{$x := .V}}href=\"{{$x}}\">", {"url-start|attr"}},
};

TEST(ContextInference, EscaperOfEachHole) {
  expect_holes(kHoleCases);
}

// The last field is a fragment of the message. A range body has to end where it began, since the
// next pass starts where the last one stopped: after one pass of range_body_moves the second <p
// would lie inside the title value. Recursion has the same rule: "r" is entered in element text,
// but its "<b " leaves a tag open. The ends_in rows show that a whole template must finish in
// element text.
const RefusalCase kRefusals[] = {
    {"attr_name_position", "<a {{.V}}>", "would write an attribute name"},
    {"after_attr_name", "<a href {{.V}}>", "would write an attribute name"},
    {"html_comment", "<!-- {{.V}} -->", "inside an HTML comment"},
    {"srcdoc", "<iframe srcdoc=\"{{.V}}\"></iframe>", "srcdoc"},
    {"branches_differ", "<p {{if .C}}title=\"{{end}}\">",
     "branches of {{if}} end in different contexts"},
    {"with_branches_differ", "{{with .C}}<a href=\"{{else}}<a href='{{end}}x\">",
     "branches of {{with}} end in different contexts"},
    {"range_body_moves", "{{range .L}}<p title=\"{{end}}\">",
     "body of {{range}} starts in element text"},
    {"ends_in_tag", "<p title=\"x\"", "ends in a tag, not in element text"},
    {"ends_in_attribute", "<p title=\"x", "ends in a double-quoted attribute value"},
    {"ends_in_script", "<script>var x = 1;", "ends in script code"},
    {"ends_in_comment", "<!-- x", "ends in an HTML comment"},
    {"recursion_moves_context",
     "{{define \"r\"}}{{if .}}{{template \"r\" .}}{{end}}<b {{end}}{{template \"r\" .}}>",
     "includes itself but ends in a tag"},
};

TEST(ContextInference, RefusesWhatCantBeEscaped) {
  expect_refusals(kRefusals);
}

TEST(ContextInference, RefusalNamesTheLineOfTheAction) {
  auto set = TemplateSet::parse_sources(
      {{"templates/index.html", "{{define \"x\"}}\n<p>ok</p>\n<!--\n{{.V}} -->\n{{end}}"}});
  ASSERT_TRUE(set);
  // Asks for the escaped form alone, so the refusal appears without any data or output.
  auto r = set->escaped("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "template: index.html:4: {{.V}} can't be escaped: it lies inside an HTML comment");
}

TEST(ContextInference, IncludedTemplateMustExist) {
  // Parsing accepts a call to a template that isn't defined; the error comes only when the set is
  // executed.
  auto set = TemplateSet::parse_sources({{"a/base.html", "<p>\n{{template \"nav\" .}}</p>"}});
  ASSERT_TRUE(set);
  std::string out;
  auto r = set->execute_root(Record{}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token, "templating.undefined");
  EXPECT_EQ(r.error().message, "template: base.html:2: no template \"nav\" is defined");
  // "<p>" and a newline stand before the bad call, so the empty output shows that the missing
  // template is found before anything is written.
  EXPECT_EQ(out, "");
}

// Exact output for the attacks that matter in each context.
struct AttackCase {
  const char* name;
  const char* src;
  // A std::string, so that a row can carry NUL bytes by giving the length, as text_nul does with
  // three bytes.
  std::string value;
  std::string want;
};

const AttackCase kAttacks[] = {
    {"text_tag_injection", "<p>{{.V}}</p>", "<script>alert(1)</script>",
     "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"text_entity_trick", "<p>{{.V}}</p>", "&lt;script&gt;", "<p>&amp;lt;script&amp;gt;</p>"},
    {"text_nul", "<p>{{.V}}</p>", std::string("a\0b", 3),
     "<p>a\xEF\xBF\xBD"
     "b</p>"},
    {"title_breakout", "<title>{{.V}}</title>", "</title><script>alert(1)</script>",
     "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
    {"textarea_breakout", "<textarea>{{.V}}</textarea>", "</textarea><img src=x onerror=alert(1)>",
     "<textarea>&lt;/textarea&gt;&lt;img src=x onerror=alert(1)&gt;</textarea>"},
    {"attr_double_quote_break", "<p title=\"{{.V}}\">", "\" onmouseover=\"alert(1)",
     "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
    {"attr_single_quote_break", "<p title='{{.V}}'>", "' onmouseover='alert(1)",
     "<p title='&#39; onmouseover=&#39;alert(1)'>"},
    {"attr_unquoted_space_break", "<p title={{.V}}>", "x onmouseover=alert(1)",
     "<p title=x&#32;onmouseover&#61;alert(1)>"},
    {"attr_unquoted_tag_break", "<p title={{.V}}>", "x><script>", "<p title=x&gt;&lt;script&gt;>"},
    {"url_javascript", "<a href=\"{{.V}}\">", "javascript:alert(1)",
     "<a href=\"#velmora-unsafe\">"},
    {"url_javascript_upper", "<a href=\"{{.V}}\">", "JAVASCRIPT:alert(1)",
     "<a href=\"#velmora-unsafe\">"},
    {"url_javascript_leading_space", "<a href=\"{{.V}}\">", " javascript:alert(1)",
     "<a href=\"#velmora-unsafe\">"},
    {"url_javascript_tab", "<a href={{.V}}>", "java\tscript:alert(1)", "<a href=#velmora-unsafe>"},
    {"url_data", "<iframe src=\"{{.V}}\"></iframe>", "data:text/html,<script>alert(1)</script>",
     "<iframe src=\"#velmora-unsafe\"></iframe>"},
    {"url_quote_break", "<a href=\"{{.V}}\">", "/x\" onclick=\"alert(1)",
     "<a href=\"/x%22%20onclick=%22alert(1)\">"},
    {"url_allowed_passes", "<a href=\"{{.V}}\">", "https://example.com/a?b=1&c=2",
     "<a href=\"https://example.com/a?b=1&amp;c=2\">"},
    {"url_relative_passes", "<a href=\"{{.V}}\">", "../a b/c", "<a href=\"../a%20b/c\">"},
    {"url_scheme_completed_later", "<a href=\"java{{.V}}\">", "script:alert(1)",
     "<a href=\"javascript%3Aalert(1)\">"},
    {"url_query_value", "<a href=\"/s?q={{.V}}\">", "a&admin=1#x",
     "<a href=\"/s?q=a%26admin%3D1%23x\">"},
    {"script_end_tag", "<script>var s = \"{{.V}}\";</script>", "</script><script>alert(1)//",
     "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\";</script>"},
    {"script_string_quote_break", "<script>var s = '{{.V}}';</script>", "'; alert(1); '",
     "<script>var s = '\\u0027; alert(1); \\u0027';</script>"},
    {"script_line_terminators", "<script>var s = \"{{.V}}\";</script>",
     "a\nb\xE2\x80\xA8"
     "c",
     "<script>var s = \"a\\u000ab\\u2028c\";</script>"},
    {"script_code_value", "<script>var s = {{.V}};</script>", "1; alert(1)",
     "<script>var s = \"1; alert(1)\";</script>"},
    {"script_comment_break", "<script>/* {{.V}} */</script>", "*/alert(1)/*",
     "<script>/* \"*\\/alert(1)\\/*\" */</script>"},
    {"onclick_break", "<a onclick=\"f({{.V}})\">", "\");alert(1);//",
     "<a onclick=\"f(&#34;\\u0022);alert(1);\\/\\/&#34;)\">"},
    {"onclick_entity_break", "<a onclick=\"f('{{.V}}')\">", "&#39;);alert(1);//",
     "<a onclick=\"f('\\u0026#39;);alert(1);\\/\\/')\">"},
    {"style_element_break", "<style>p { color: {{.V}} }</style>", "red}</style><script>alert(1)",
     "<style>p { color: velmora-unsafe }</style>"},
    {"style_expression", "<p style=\"width: {{.V}}\">", "expression(alert(1))",
     "<p style=\"width: velmora-unsafe\">"},
    {"style_allowed", "<p style=\"color: {{.V}}\">", "#0a0a0a", "<p style=\"color: #0a0a0a\">"},
};

TEST(ContextInference, AttacksPerContext) {
  for (const auto& c : kAttacks) {
    SCOPED_TRACE(c.name);
    auto set = TemplateSet::parse_sources({{"t.html", c.src}});
    ASSERT_TRUE(set) << set.error().message;
    std::string out;
    // The template that holds a file's own text is named after the file, so "t.html" runs the
    // row's source.
    auto r = set->execute("t.html", Record{{"V", c.value}}, out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, c.want);
  }
}

// Whatever the value, it adds no '<' and no delimiter of the attribute it is in.
TEST(ContextInference, NoValueAddsMarkup) {
  // Together these reach text, titles, all three forms of attribute value, URLs at the start, in
  // the path and in the query, script values and strings, and CSS. Every one ends in element text,
  // because a template that ends elsewhere is refused.
  const char* contexts[] = {
      "<p>{{.V}}</p>",
      "<title>{{.V}}</title>",
      "<p title=\"{{.V}}\">x",
      "<p title='{{.V}}'>x",
      "<p title={{.V}}>x",
      "<a href=\"{{.V}}\">x",
      "<a href=/{{.V}}>x",
      "<a href='?q={{.V}}'>x",
      "<script>f({{.V}})</script>",
      "<script>f('{{.V}}')</script>",
      "<a onclick=\"f({{.V}})\">x",
      "<a onclick='f(\"{{.V}}\")'>x",
      "<style>a{b:{{.V}}}</style>",
      "<p style=\"b:{{.V}}\">x",
  };
  // Each value aims at some of the contexts, but all are tried in all of them, since a value
  // harmless in one may break out of another. The NUL row needs its explicit length, or the string
  // would be empty.
  const std::string attacks[] = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "'><svg onload=alert(1)>",
      "x onmouseover=alert(1)",
      "javascript:alert(1)",
      "</script><script>alert(1)</script>",
      "</style><script>alert(1)</script>",
      "&lt;script&gt;",
      std::string("\0<\0", 3),
      "`${alert(1)}`",
      "\xE2\x80\xA8</title>",
  };
  for (const char* src : contexts) {
    const std::string text = src;
    const auto count = [](const std::string& s, char c) {
      return std::count(s.begin(), s.end(), c);
    };
    for (const auto& v : attacks) {
      // The trace carries both the template and the value, which is what identifies a failing pair
      // among the nested loops.
      SCOPED_TRACE(std::string(src) + " with " + v);
      auto set = TemplateSet::parse_sources({{"t.html", text}});
      ASSERT_TRUE(set);
      std::string out;
      ASSERT_TRUE(set->execute("t.html", Record{{"V", v}}, out));
      EXPECT_EQ(count(out, '<'), count(text, '<'));
      // Quotes matter where the template uses them as delimiters.
      if (count(text, '"') > 0) {
        // The plain script template f({{.V}}) has no quotes but gains two around the string
        // literal, so it must skip this check. In onclick="f({{.V}})" the count stays at two,
        // because there the literal's quotes are written as &#34;.
        EXPECT_EQ(count(out, '"'), count(text, '"'));
      }
      if (count(text, '\'') > 0) {
        EXPECT_EQ(count(out, '\''), count(text, '\''));
      }
    }
  }
}

}  // namespace
}  // namespace templating
