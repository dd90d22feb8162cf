// The escape functions on their own: exact tables for the replacements that
// matter, and exhaustive two-byte loops for what may never pass through.
#include "templating/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace templating::detail {
namespace {

// The escapers append to a string that the caller owns. This wrapper and the ones after it pass a
// new, empty one, so that what they return is exactly what a single call wrote.
std::string html(std::string_view s) {
  std::string out;
  escape_html(s, out);
  return out;
}
std::string unquoted(std::string_view s) {
  std::string out;
  escape_attr_unquoted(s, out);
  return out;
}
std::string js(std::string_view s) {
  std::string out;
  escape_js_string(s, out);
  return out;
}
// The part decides the result as much as the text does: a colon is kept in a path but encoded
// where a scheme could still be completed.
std::string url(std::string_view s, UrlPart part) {
  std::string out;
  escape_url(s, part, out);
  return out;
}

// Decodes what the HTML escapers write: the named entities they use and
// decimal references.
std::string html_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // Relies on each '&' starting a reference that ends in ';', so this helper may only be given
    // the output of the HTML escapers.
    const std::size_t semi = s.find(';', i);
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    // There is no branch for "quot", because the escapers write a double quote as &#34;. An
    // escaper that changed to the named form would be reported below as unexpected.
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent.starts_with("#"))
      out.push_back(static_cast<char>(std::stoi(std::string(ent.substr(1)))));
    else
      ADD_FAILURE() << "unexpected entity " << ent;
    // Leaves the index on the ';', and the loop's increment then steps past it.
    i = semi;
  }
  return out;
}

// Decodes the escapes escape_js_string writes.
std::string js_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // Takes the character after the backslash unchecked, so the input must not end in a lone
    // backslash.
    const char e = s[++i];
    if (e == 'u') {
      const int cp = std::stoi(std::string(s.substr(i + 1, 4)), nullptr, 16);
      // Moves to the last digit, and the loop's increment then goes on to the character after the
      // escape.
      i += 4;
      // U+2028 and U+2029 are escaped as whole characters and need their three UTF-8 bytes back.
      // The other escapes stand for one byte each and fit the cast below.
      if (cp == 0x2028)
        out += "\xE2\x80\xA8";
      else if (cp == 0x2029)
        out += "\xE2\x80\xA9";
      else
        out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(e);  // "\\\\" and "\\/"
    }
  }
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

// The "table" row has to state its length because its last byte is NUL, which becomes U+FFFD. A
// value that already looks escaped gets no special treatment: "&lt;" turns into "&amp;lt;", so the
// page shows the text the value really held.
TEST(EscapeHtml, ReplacesExactlyTheTableAndNothingElse) {
  const EscapeCase cases[] = {
      {"table", std::string("&<>\"'+\0", 7), "&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBD"},
      {"others_pass", "a =`\t\n/\\%#;", "a =`\t\n/\\%#;"},
      {"utf8_passes", "caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
      {"entity_is_escaped_again", "&lt;b&gt;", "&amp;lt;b&amp;gt;"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html(c.in), c.want);
  }
  // Every other byte is copied as it is.
  for (int b = 1; b < 256; ++b) {
    const std::string s(1, static_cast<char>(b));
    if (std::string_view("&<>\"'+").find(static_cast<char>(b)) != std::string_view::npos) continue;
    EXPECT_EQ(html(s), s) << "byte " << b;
  }
}

// An unquoted value also ends at whitespace, so space, tab, newline, form feed and carriage return
// become decimal references here, along with '=' and the backtick. The last line repeats the table
// of the other escaper to show that its replacements are unchanged.
TEST(EscapeAttrUnquoted, AlsoEscapesWhatEndsAnUnquotedValue) {
  EXPECT_EQ(unquoted("a b\tc\nd\fe\rf=g`h"), "a&#32;b&#9;c&#10;d&#12;e&#13;f&#61;g&#96;h");
  EXPECT_EQ(unquoted("x onmouseover=alert(1)>"), "x&#32;onmouseover&#61;alert(1)&gt;");
  EXPECT_EQ(unquoted(std::string("&<>\"'+\0", 7)), "&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBD");
}

TEST(EscapeHtml, TwoByteRoundTripsAndNoDelimiterSurvives) {
  // NUL is left out, since it comes back as U+FFFD and not as itself.
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      const std::string q = html(s);
      const std::string u = unquoted(s);
      // '&' is missing from this set because every reference begins with one; the round trip below
      // checks that those are right.
      ASSERT_EQ(q.find_first_of("<>\"'+"), std::string::npos) << a << "," << b;
      ASSERT_EQ(u.find_first_of("<>\"'+= \t\n\f\r`"), std::string::npos) << a << "," << b;
      ASSERT_EQ(html_unescape(q), s);
      ASSERT_EQ(html_unescape(u), s);
    }
  }
}

TEST(EscapeJsString, Table) {
  const EscapeCase cases[] = {
      {"quotes", "\"'`", "\\u0022\\u0027\\u0060"},
      {"end_script", "</script><script>", "\\u003c\\/script\\u003e\\u003cscript\\u003e"},
      {"ampersand", "&amp;", "\\u0026amp;"},
      {"backslash", "\\", "\\\\"},
      {"line_terminators",
       "a\nb\rc\xE2\x80\xA8"
       "d\xE2\x80\xA9",
       "a\\u000ab\\u000dc\\u2028d\\u2029"},
      {"nul_and_controls", std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\\u007f"},
      {"template_substitution", "${x}", "\\u0024{x}"},
      {"comment_end", "*/", "*\\/"},
      {"plain", "Velmora 42", "Velmora 42"},
      {"other_e2_bytes_pass", "\xE2\x80\x94", "\xE2\x80\x94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(js(c.in), c.want);
  }
}

TEST(EscapeJsString, TwoByteRoundTripsAndNothingEndsTheString) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      const std::string e = js(s);
      ASSERT_EQ(e.find_first_of("\"'`<>&$\n\r"), std::string::npos) << a << "," << b;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
      // this check.
      for (const char c : e) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << a << "," << b;
      ASSERT_EQ(js_unescape(e), s) << a << "," << b;
    }
  }
}

// A colon ends a scheme only when no '/' or '?' comes before it, so "a/b:c" and
// "?next=javascript:x" are accepted while ":x" is refused for its empty scheme. Case, leading
// spaces and control characters, and tabs or newlines inside the name must not hide a scheme,
// since browsers ignore them too.
TEST(IsSafeUrl, SchemesOtherThanHttpHttpsMailtoAreRefused) {
  struct Case {
    const char* name;
    std::string url;
    bool safe;
  };
  const Case cases[] = {
      {"javascript", "javascript:alert(1)", false},
      {"upper_case", "JAVASCRIPT:alert(1)", false},
      {"mixed_case", "JaVaScRiPt:alert(1)", false},
      {"leading_space", " javascript:alert(1)", false},
      {"leading_control", "\x01\x1fjavascript:alert(1)", false},
      {"tab_inside", "java\tscript:alert(1)", false},
      {"newline_inside", "java\nscript:alert(1)", false},
      {"vbscript", "vbscript:msgbox", false},
      {"data", "data:text/html,<script>alert(1)</script>", false},
      {"other_scheme", "tel:+123", false},
      {"empty_scheme", ":x", false},
      {"http", "http://example.com/", true},
      {"https_upper", "HTTPS://example.com/", true},
      {"mailto", "mailto:ada@example.com", true},
      {"relative_path", "a/b:c", true},
      {"absolute_path", "/x:y", true},
      {"network_path", "//example.com/x", true},
      {"query_with_colon", "?next=javascript:x", true},
      {"fragment", "#top", true},
      {"no_colon", "page.html", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_url(c.url), c.safe);
  }
}

// At the start the whole value is judged by its scheme and may be replaced by the placeholder. In
// a path a valid escape such as %2F is kept but a bare '%' is encoded, so "/100%" becomes
// "/100%25". A query value is plain data: '&', '=', '#' and '%' are all encoded, so that it can't
// add a parameter or end the query.
TEST(EscapeUrl, EncodesPerPart) {
  struct Case {
    const char* name;
    std::string in;
    UrlPart part;
    std::string want;
  };
  const Case cases[] = {
      {"start_unsafe", "javascript:alert(1)", UrlPart::kStart, "#velmora-unsafe"},
      {"start_safe_kept", "https://x.org/a?b=c&d=e#f", UrlPart::kStart,
       "https://x.org/a?b=c&d=e#f"},
      {"path_quotes_spaces", "/a b\"c'd<e>", UrlPart::kPath, "/a%20b%22c%27d%3Ce%3E"},
      {"path_valid_escape_kept", "/a%2Fb", UrlPart::kPath, "/a%2Fb"},
      {"path_bad_escape_encoded", "/100%", UrlPart::kPath, "/100%25"},
      {"path_non_ascii", "/caf\xC3\xA9", UrlPart::kPath, "/caf%C3%A9"},
      {"path_keeps_colon", "a:b", UrlPart::kPath, "a:b"},
      {"scheme_part_encodes_colon", "script:alert(1)", UrlPart::kScheme, "script%3Aalert(1)"},
      {"query_encodes_reserved", "a&b=c/d?e#f+g%", UrlPart::kQuery, "a%26b%3Dc%2Fd%3Fe%23f%2Bg%25"},
      {"query_keeps_unreserved", "aZ09-._~", UrlPart::kQuery, "aZ09-._~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url(c.in, c.part), c.want);
  }
}

TEST(EscapeUrl, QueryPartRoundTripsForEveryTwoBytes) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      const std::string e = url(s, UrlPart::kQuery);
      // Decoding gives the value back because the query part encodes every '%' and '+' that the
      // value holds.
      ASSERT_EQ(base::percent_decode_path(e), s) << a << "," << b;
      const std::string p = url(s, UrlPart::kPath);
      // The path part gets a weaker check. It keeps %XX escapes found in the value, so decoding
      // its output doesn't in general return the original.
      ASSERT_EQ(p.find_first_of("\"'<> \t\n`\\"), std::string::npos) << a << "," << b;
    }
  }
}

// The value is kept whole or replaced whole, never filtered: one ';' in "red; background: blue"
// costs all of it. Parentheses, quotes and backslashes are refused, which rules out url(...) and
// CSS escapes, and a tab is refused although a space passes. An empty value stays empty and gets
// no placeholder.
TEST(EscapeCss, AllowListOrPlaceholder) {
  const EscapeCase cases[] = {
      {"colour", "#ff0000", "#ff0000"},
      {"length", "-1.5em", "-1.5em"},
      {"list", "10px 20%, 3px", "10px 20%, 3px"},
      {"semicolon", "red; background: blue", "velmora-unsafe"},
      {"url_call", "url(javascript:x)", "velmora-unsafe"},
      {"end_style", "</style><script>", "velmora-unsafe"},
      {"quote", "a\"b", "velmora-unsafe"},
      {"backslash_escape", "\\65xpression", "velmora-unsafe"},
      {"nul", std::string("a\0", 2), "velmora-unsafe"},
      {"tab", "a\tb", "velmora-unsafe"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    escape_css(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriteEscaped, ValueKindsThroughEachSink) {
  struct Case {
    const char* name;
    Escaper e;
    Value v;
    std::string want;
  };
  // The middle field matters only to the URL sink, but it has to be given to reach the quoting
  // after it.
  const Escaper js_value{Sink::kJsValue, UrlPart::kStart, AttrQuote::kNone};
  const Escaper js_value_attr{Sink::kJsValue, UrlPart::kStart, AttrQuote::kQuoted};
  const Escaper url_unquoted{Sink::kUrl, UrlPart::kStart, AttrQuote::kUnquoted};
  const Escaper css_attr{Sink::kCss, UrlPart::kStart, AttrQuote::kQuoted};
  const Escaper text{};
  // A missing value prints nothing in text but null in script, where an empty spot could be a
  // syntax error. In js_in_attribute the two layers show: x becomes "x" as a JavaScript literal,
  // and its quotes then become &#34; for the attribute.
  const Case cases[] = {
      {"text_int", text, Value(-42), "-42"},
      {"text_bool", text, Value(true), "true"},
      {"text_missing", text, Value(), ""},
      {"js_string_value_quoted", js_value, Value("a\"b"), "\"a\\u0022b\""},
      // Padded so "x-{{.N}}" with -1 can't become "x--1".
      {"js_int_padded", js_value, Value(-1), " -1 "},
      {"js_bool", js_value, Value(false), " false "},
      {"js_missing_is_null", js_value, Value(), " null "},
      {"js_in_attribute", js_value_attr, Value("x"), "&#34;x&#34;"},
      {"url_then_unquoted_attr", url_unquoted, Value("/a=b&c"), "/a&#61;b&amp;c"},
      {"css_then_attr", css_attr, Value("#fff"), "#fff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both strings start with content: the '<' must survive because the function appends to `out`,
    // and the scratch text must not leak into the result.
    std::string out = "<";
    std::string scratch = "left over";
    write_escaped(c.e, c.v, out, scratch);
    EXPECT_EQ(out, "<" + c.want);
  }
}

// Slicing a value never changes its escaped form. The values put what an
// escaper reads as one (a %XX escape, U+2028, a scheme) across every slice
// boundary, for every sink and quoting; each piece stays within its bound.
TEST(EscapedValue, SlicesJoinToTheWholeForm) {
  // Three quotings times four sinks and four URL parts make 24 escapers; with 11 values and 5
  // slice sizes the loops below compare 1320 runs.
  std::vector<Escaper> escapers;
  for (const AttrQuote q : {AttrQuote::kNone, AttrQuote::kQuoted, AttrQuote::kUnquoted}) {
    for (const Sink sink : {Sink::kHtml, Sink::kJsValue, Sink::kJsString, Sink::kCss}) {
      escapers.push_back(Escaper{sink, UrlPart::kStart, q});
    }
    for (const UrlPart part :
         {UrlPart::kStart, UrlPart::kScheme, UrlPart::kPath, UrlPart::kQuery}) {
      escapers.push_back(Escaper{Sink::kUrl, part, q});
    }
  }
  // The fourth value mixes whole, malformed and cut-off percent escapes. For the two URLs the
  // decision to keep or replace depends on the scheme, which a short slice shows only in part, so
  // it can't be made slice by slice.
  const Value values[] = {
      Value(""),
      Value("a\xE2\x80\xA8"
            "b\xE2\x80\xA9\xE2\x80\xA8"),
      Value("\xE2\x80x\xE2"),  // cut sequences stay as they are
      Value("%41%4g%%%2F/x%4"),
      Value("javascript:alert(1)"),
      Value("https://a.example/p?q=1&r=<b>#f"),
      Value("#fff, 10% solid"),
      Value(std::string("a+b\"c'd<e>f&g=h `i\0j\\k/l$m\tn", 28)),
      Value(-1234567),
      Value(true),
      Value(),
  };
  for (const Escaper& e : escapers) {
    for (const Value& v : values) {
      std::string whole;
      std::string scratch;
      write_escaped(e, v, whole, scratch);
      // Slices of one and two bytes are shorter than a %XX escape or U+2028, so they cut through
      // every one of these.
      for (std::size_t slice = 1; slice <= 5; ++slice) {
        SCOPED_TRACE(describe(e) + " slice " + std::to_string(slice));
        EscapedValue printed(e, v, slice);
        std::string joined;
        while (!printed.done()) {
          const std::size_t before = joined.size();
          printed.next(joined, scratch);
          EXPECT_LE(joined.size() - before, 6 * (slice + 2) + 6);
        }
        EXPECT_EQ(joined, whole);
      }
    }
  }
}

}  // namespace
}  // namespace templating::detail
