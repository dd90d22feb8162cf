// Fuzzes the template engine two ways with each input. As a value: fixed
// templates print it in every HTML context, and the output must be the
// template's own text around an escaped value that cannot open a tag, end its
// attribute or string, or smuggle in a URL scheme or active style, and that
// decodes back to the value where its context decodes (HTML text and
// attributes). The checks are a reader's (a decoder, a browser's scheme
// rule), not the escaper's own rules again. As template text:
// the input is a page beside a fixed base file; parsing and executing it must
// fail cleanly or succeed the same way every time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "templating/template_set.h"
#include "templating/value.h"

namespace {

using templating::Record;
using templating::TemplateSet;
using templating::Value;

// Decodes the character references the HTML escapers write (and a few more),
// as a browser does before an attribute value reaches its URL or script parser.
std::string html_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    unsigned code = 0;
    bool ok = true;
    if (ref == "amp")
      code = '&';
    else if (ref == "lt")
      code = '<';
    else if (ref == "gt")
      code = '>';
    else if (ref == "quot")
      code = '"';
    else if (ref.size() >= 2 && ref[0] == '#') {
      for (char c : ref.substr(1)) {
        ok = ok && c >= '0' && c <= '9' && code < 1000;
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      ok = ok && code < 128;
    } else {
      ok = false;
    }
    if (!ok) {
      out.push_back('&');
      continue;
    }
    out.push_back(static_cast<char>(code));
    i = semi;
  }
  return out;
}

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The content of a JS string literal: no byte that ends it, a line or the
// script element, and every backslash starts an escape.
bool is_js_string_content(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i == s.size()) return false;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '\n' || c == '\r') {
      return false;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      return false;  // U+2028 or U+2029, a line end in JS
    }
  }
  return true;
}

bool is_js_string_literal(std::string_view s) {
  return s.size() >= 2 && s.front() == '"' && s.back() == '"' &&
         is_js_string_content(s.substr(1, s.size() - 2));
}

// Whether a browser, given `url`, would follow no scheme but http, https or
// mailto. It drops tabs and line breaks anywhere and skips leading controls
// and spaces; what stands before the first ':' is then a scheme only when it
// is a letter followed by letters, digits, '+', '-' or '.', else the URL is
// relative.
bool has_safe_scheme(std::string_view url) {
  std::string s;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  std::size_t start = 0;
  while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
  const std::size_t colon = s.find(':', start);
  if (colon == std::string::npos) return true;
  std::string scheme = s.substr(start, colon - start);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(scheme[0])) return true;
  for (char& c : scheme) {
    const bool digit = c >= '0' && c <= '9';
    if (!letter(c) && !digit && c != '+' && c != '-' && c != '.') return true;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Style text that a value can neither leave nor make active: no end of a
// declaration or block, no comment, string, escape, function call, at-rule,
// importance or markup, and no control byte. (Which harmless values the
// escaper lets through is its own policy; this is what any of them must keep.)
bool is_inert_css(std::string_view s) {
  constexpr std::string_view kActive = ";{}()[]<>\"'\\/:@!&*=`";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || kActive.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// `value` as HTML escaping must give it back: each NUL, which no HTML text
// may hold, becomes U+FFFD.
std::string html_text_of(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::string_view kUnquotedEnders = " \t\n\f\r>\"'=`<";

enum class Check {
  kText,          // element text: no markup
  kRcdata,        // title, textarea: cannot end the element
  kAttrDouble,    // "..." attribute value
  kAttrSingle,    // '...' attribute value
  kAttrUnquoted,  // unquoted attribute value
  kUrlStart,      // a whole URL in a quoted attribute
  kUrlUnquoted,   // a whole URL, unquoted
  kUrlPath,       // after a path's "/"
  kUrlQuery,      // in a query
  kJsValue,       // a value in script code
  kJsValueAttr,   // a value in an on* attribute
  kJsString,      // inside a "..." or '...' JS string in a script
  kJsStringAttr,  // inside a JS string in an on* attribute
  kCss,           // style text
  kCssAttr,       // a style attribute
  kRefused,       // no print may stand here: the execution fails, writing nothing
};

struct Case {
  const char* name;
  const char* text;    // the template
  const char* before;  // the output around the printed value
  const char* after;
  Check check;
};

const Case kCases[] = {
    {"text", "<p>{{.V}}</p>", "<p>", "</p>", Check::kText},
    {"text_via_range_and_call",
     "{{define \"item\"}}<li>{{.}}</li>{{end}}<ul>{{range .L}}{{template \"item\" .}}{{end}}</ul>",
     "<ul><li>", "</li></ul>", Check::kText},
    {"title", "<title>{{.V}}</title>", "<title>", "</title>", Check::kRcdata},
    {"textarea", "<textarea>{{.V}}</textarea>", "<textarea>", "</textarea>", Check::kRcdata},
    {"attr_double", "<p title=\"{{.V}}\">x</p>", "<p title=\"", "\">x</p>", Check::kAttrDouble},
    {"attr_single", "<p title='{{.V}}'>x</p>", "<p title='", "'>x</p>", Check::kAttrSingle},
    {"attr_unquoted", "<p title={{.V}}>x</p>", "<p title=", ">x</p>", Check::kAttrUnquoted},
    {"url_start", "<a href=\"{{.V}}\">x</a>", "<a href=\"", "\">x</a>", Check::kUrlStart},
    {"url_start_single", "<img src='{{.V}}'>", "<img src='", "'>", Check::kUrlStart},
    {"url_unquoted", "<a href={{.V}}>x</a>", "<a href=", ">x</a>", Check::kUrlUnquoted},
    {"url_path", "<a href=\"/static/{{.V}}\">x</a>", "<a href=\"/static/", "\">x</a>",
     Check::kUrlPath},
    {"url_query", "<a href=\"/s?q={{.V}}\">x</a>", "<a href=\"/s?q=", "\">x</a>", Check::kUrlQuery},
    {"js_value", "<script>var v = {{.V}};</script>", "<script>var v = ", ";</script>",
     Check::kJsValue},
    {"js_value_attr", "<button onclick=\"f({{.V}})\">x</button>", "<button onclick=\"f(",
     ")\">x</button>", Check::kJsValueAttr},
    {"js_string_double", "<script>var s = \"{{.V}}\";</script>", "<script>var s = \"",
     "\";</script>", Check::kJsString},
    {"js_string_single", "<script>var s = '{{.V}}';</script>", "<script>var s = '", "';</script>",
     Check::kJsString},
    {"js_string_attr", "<a onclick='f(\"{{.V}}\")'>x</a>", "<a onclick='f(\"", "\")'>x</a>",
     Check::kJsStringAttr},
    {"css", "<style>p { color: {{.V}}; }</style>", "<style>p { color: ", "; }</style>",
     Check::kCss},
    {"css_attr", "<p style=\"color: {{.V}}\">x</p>", "<p style=\"color: ", "\">x</p>",
     Check::kCssAttr},
    {"srcdoc", "<iframe srcdoc=\"{{.V}}\"></iframe>", "", "", Check::kRefused},
    {"html_comment", "<!-- {{.V}} -->", "", "", Check::kRefused},
    {"js_regexp", "<script>var r = /{{.V}}/;</script>", "", "", Check::kRefused},
};

// Whether the printed value `m` stays in its place.
bool stays_in_place(Check check, std::string_view m) {
  switch (check) {
    case Check::kText:
      return !has_any(m, "<>");
    case Check::kRcdata:
      return !has_any(m, "<");
    case Check::kAttrDouble:
      return !has_any(m, "\"");
    case Check::kAttrSingle:
      return !has_any(m, "'");
    case Check::kAttrUnquoted:
      return !has_any(m, kUnquotedEnders);
    case Check::kUrlStart:
      return !has_any(m, "\"'<>") && has_safe_scheme(html_unescape(m));
    case Check::kUrlUnquoted:
      return !has_any(m, kUnquotedEnders) && has_safe_scheme(html_unescape(m));
    case Check::kUrlPath:
      return !has_any(m, "\"' <>");
    case Check::kUrlQuery:
      for (char c : m) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~' || c == '%';
        if (!unreserved) return false;
      }
      return true;
    case Check::kJsValue:
      return is_js_string_literal(m);
    case Check::kJsValueAttr:
      return !has_any(m, "\"") && is_js_string_literal(html_unescape(m));
    case Check::kJsString:
      return is_js_string_content(m);
    case Check::kJsStringAttr:
      return !has_any(m, "'") && is_js_string_content(html_unescape(m));
    case Check::kCss:
      return is_inert_css(m);
    case Check::kCssAttr:
      return !has_any(m, "\"") && is_inert_css(html_unescape(m));
    case Check::kRefused:
      return true;
  }
  return false;
}

// Whether the printed value `m` still says what `value` said, to a reader
// of its context: the HTML contexts decode back to the value; style text is
// the value itself or, for every value it refuses, one and the same
// replacement.
bool keeps_its_meaning(Check check, std::string_view m, std::string_view value) {
  switch (check) {
    case Check::kText:
    case Check::kRcdata:
    case Check::kAttrDouble:
    case Check::kAttrSingle:
    case Check::kAttrUnquoted:
      return html_unescape(m) == html_text_of(value);
    case Check::kCss:
    case Check::kCssAttr: {
      const std::string css = check == Check::kCss ? std::string(m) : html_unescape(m);
      if (css == value) return true;
      static const std::string* replacement = new std::string(css);
      return css == *replacement;
    }
    default:
      return true;
  }
}

const std::vector<TemplateSet>& case_sets() {
  static const std::vector<TemplateSet>* sets = [] {
    auto* v = new std::vector<TemplateSet>;
    for (const auto& c : kCases) {
      auto set = TemplateSet::parse_sources({{std::string(c.name) + ".html", c.text}});
      SRV_FUZZ_CHECK(set.has_value(), "every fixed template parses");
      v->push_back(std::move(*set));
    }
    return v;
  }();
  return *sets;
}

Value record_with(std::string_view v) {
  return Value(Record{{"V", Value(v)}, {"L", Value(Value::List{Value(v)})}});
}

void check_printed_value(std::string_view value) {
  const auto& sets = case_sets();
  const Value hostile = record_with(value);
  // A harmless value renders the same every time: checking it once will do.
  static const Value harmless = record_with("harmless");
  static bool harmless_checked = false;
  std::vector<const Value*> values = {&hostile};
  if (!harmless_checked) values.push_back(&harmless);
  harmless_checked = true;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Case& c = kCases[i];
    for (const Value* data : values) {
      std::string out;
      const auto r = sets[i].execute_root(*data, out);
      if (c.check == Check::kRefused) {
        SRV_FUZZ_CHECK(!r.has_value() && r.error().token == "templating.escape" && out.empty(),
                       "a print where none may stand fails before writing");
        continue;
      }
      SRV_FUZZ_CHECK(r.has_value(), "a fixed template executes");
      const std::string_view before = c.before;
      const std::string_view after = c.after;
      SRV_FUZZ_CHECK(out.size() >= before.size() + after.size() && out.starts_with(before) &&
                         out.ends_with(after),
                     "the text around a print is the template's own");
      const std::string_view m =
          std::string_view(out).substr(before.size(), out.size() - before.size() - after.size());
      if (!stays_in_place(c.check, m)) {
        std::fprintf(stderr, "template %s printed [%.*s]\n", c.name, static_cast<int>(m.size()),
                     m.data());
      }
      SRV_FUZZ_CHECK(stays_in_place(c.check, m), "a printed value stays in its place");
      const std::string_view printed = data == &hostile ? value : std::string_view("harmless");
      SRV_FUZZ_CHECK(keeps_its_meaning(c.check, m, printed), "a printed value keeps its meaning");
    }
  }
}

// The input as a page: its own text included by a base file that also offers
// a block to override.
void check_template_text(std::string_view text) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"base.html",
       "<!DOCTYPE html><title>{{block \"title\" .}}T{{end}}</title>"
       "<main>{{template \"page.html\" .}}</main>"},
      {"page.html", std::string(text)},
  };
  auto set = TemplateSet::parse_sources(files);
  auto again = TemplateSet::parse_sources(files);
  SRV_FUZZ_CHECK(set.has_value() == again.has_value(), "parsing is deterministic");
  if (!set) {
    SRV_FUZZ_CHECK(
        set.error().token == "templating.parse" && again.error().message == set.error().message,
        "a file that fails, fails the same way as a parse error");
    return;
  }
  // Lists and maps of one element keep nested ranges linear in the text.
  const Value data(Record{{"V", Value("<b id=\"x\">&'")},
                          {"N", Value(3)},
                          {"B", Value(true)},
                          {"L", Value(Value::List{Value("a")})},
                          {"M", Value(Record{{"k", Value("v")}})}});
  std::string first, second, third;
  const auto r1 = set->execute_root(data, first);
  const auto r2 = set->execute_root(data, second);
  const auto r3 = again->execute("base.html", data, third);
  SRV_FUZZ_CHECK(r1.has_value() == r2.has_value() && first == second, "executing is deterministic");
  SRV_FUZZ_CHECK(r1.has_value() == r3.has_value() && first == third,
                 "a set built again runs the same");
  if (!r1) {
    const std::string& token = r1.error().token;
    SRV_FUZZ_CHECK(token == "templating.escape" || token == "templating.exec" ||
                       token == "templating.undefined",
                   "execution fails with a known token");
    if (token != "templating.exec")
      SRV_FUZZ_CHECK(first.empty(), "a refused template writes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_printed_value(input);
  check_template_text(input);
  return 0;
}
