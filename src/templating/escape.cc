// Escape functions. Each scans for the next byte that needs a replacement and
// appends the run before it whole, so safe text costs one append per run.
#include "templating/escape.h"

#include <array>
#include <charconv>

#include "base/strings.h"

namespace templating::detail {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Replacement texts per byte; empty means "copy the byte".
using Table = std::array<std::string_view, 256>;

constexpr Table make_html_table() {
  Table t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t[0] = kReplacementChar;
  return t;
}

constexpr Table make_unquoted_table() {
  Table t = make_html_table();
  // An unquoted value ends at white space and '>'; '=' and '`' are parse
  // errors that some parsers treat as delimiters.
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}

constexpr Table kHtmlTable = make_html_table();
constexpr Table kUnquotedTable = make_unquoted_table();

void escape_with(const Table& t, std::string_view s, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view rep = t[static_cast<unsigned char>(s[i])];
    if (rep.empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void append_js_unicode(unsigned c, std::string& out) {
  out.append("\\u00");
  out.push_back(kHexLower[(c >> 4) & 0xF]);
  out.push_back(kHexLower[c & 0xF]);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Reserved bytes that keep their meaning in a path; the apostrophe is left out
// on purpose so no value can carry one into an attribute.
bool is_path_reserved(unsigned char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

void append_pct(unsigned char c, std::string& out) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The text of a scalar value: strings as they are, integers in decimal,
// booleans as true/false, missing as nothing.
std::string_view scalar_text(const Value& v, std::string& buf) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.as_string();
    case Value::Kind::kInt:
      buf.clear();
      append_int(v.as_int(), buf);
      return buf;
    case Value::Kind::kBool:
      return v.as_bool() ? "true" : "false";
    default:
      return {};
  }
}

void write_attr(AttrQuote q, std::string_view s, std::string& out) {
  switch (q) {
    case AttrQuote::kNone:
      out.append(s);
      return;
    case AttrQuote::kQuoted:
      escape_html(s, out);
      return;
    case AttrQuote::kUnquoted:
      escape_attr_unquoted(s, out);
      return;
  }
}

}  // namespace

void escape_html(std::string_view s, std::string& out) {
  escape_with(kHtmlTable, s, out);
}

void escape_attr_unquoted(std::string_view s, std::string& out) {
  escape_with(kUnquotedTable, s, out);
}

void escape_js_string(std::string_view s, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view rep;
    bool unicode = false;
    switch (c) {
      case '\\':
        rep = "\\\\";
        break;
      // "</script" and "*/" must not form, and "\/" is a plain slash in JS.
      case '/':
        rep = "\\/";
        break;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '$':
        unicode = true;
        break;
      case 0xE2:
        // U+2028 and U+2029 end a line in JS source even inside strings.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out.append(s.data() + run, i - run);
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          i += 2;
          run = i + 1;
        }
        continue;
      default:
        if (c < 0x20 || c == 0x7F) unicode = true;
        break;
    }
    if (rep.empty() && !unicode) continue;
    out.append(s.data() + run, i - run);
    if (unicode) {
      append_js_unicode(c, out);
    } else {
      out.append(rep);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

bool is_safe_url(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '/' || c == '?' || c == '#') return true;  // relative reference
    if (c == ':') {
      return scheme == "http" || scheme == "https" || scheme == "mailto";
    }
    if (scheme.size() > 8) continue;  // longer than any allowed scheme
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return true;  // no colon: a relative path
}

void escape_url(std::string_view s, UrlPart part, std::string& out) {
  if (part == UrlPart::kStart && !is_safe_url(s)) {
    out.append(kUnsafeUrl);
    return;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (part == UrlPart::kQuery) {
      append_pct(c, out);
      continue;
    }
    if (c == '%' && i + 2 < s.size() && base::hex_value(s[i + 1]) >= 0 &&
        base::hex_value(s[i + 2]) >= 0) {
      out.push_back('%');
      continue;
    }
    if (c == ':' && part == UrlPart::kScheme) {
      append_pct(c, out);
      continue;
    }
    if (is_path_reserved(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    append_pct(c, out);
  }
}

bool is_safe_css(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '#' || c == '.' || c == ',' || c == '%' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void escape_css(std::string_view s, std::string& out) {
  out.append(is_safe_css(s) ? s : kUnsafeCss);
}

std::string describe(const Escaper& e) {
  std::string name;
  switch (e.sink) {
    case Sink::kHtml:
      if (e.attr == AttrQuote::kNone) return "html";
      return e.attr == AttrQuote::kQuoted ? "attr" : "attr-unquoted";
    case Sink::kUrl:
      name = "url-";
      switch (e.url) {
        case UrlPart::kStart:
          name += "start";
          break;
        case UrlPart::kScheme:
          name += "scheme";
          break;
        case UrlPart::kPath:
          name += "path";
          break;
        case UrlPart::kQuery:
          name += "query";
          break;
      }
      break;
    case Sink::kJsValue:
      name = "js-value";
      break;
    case Sink::kJsString:
      name = "js-string";
      break;
    case Sink::kCss:
      name = "css";
      break;
  }
  if (e.attr == AttrQuote::kQuoted) name += "|attr";
  if (e.attr == AttrQuote::kUnquoted) name += "|attr-unquoted";
  return name;
}

void write_escaped(const Escaper& e, const Value& v, std::string& out, std::string& scratch) {
  std::string num;  // an integer's digits fit the small-string buffer
  if (e.sink == Sink::kHtml) {
    write_attr(e.attr == AttrQuote::kNone ? AttrQuote::kQuoted : e.attr, scalar_text(v, num), out);
    return;
  }
  // The inner escaper writes into `scratch` when an attribute escaper follows.
  std::string& inner = e.attr == AttrQuote::kNone ? out : scratch;
  if (&inner == &scratch) scratch.clear();
  const std::string_view s = scalar_text(v, num);
  switch (e.sink) {
    case Sink::kUrl:
      escape_url(s, e.url, inner);
      break;
    case Sink::kCss:
      escape_css(s, inner);
      break;
    case Sink::kJsString:
      escape_js_string(s, inner);
      break;
    case Sink::kJsValue:
      // Spaces keep a number or keyword from joining the tokens around it
      // ("x-{{.N}}" with -1 must not become "x--1").
      if (v.kind() == Value::Kind::kString) {
        inner.push_back('"');
        escape_js_string(s, inner);
        inner.push_back('"');
      } else if (v.is_missing()) {
        inner.append(" null ");
      } else {
        inner.push_back(' ');
        inner.append(s);
        inner.push_back(' ');
      }
      break;
    case Sink::kHtml:
      break;
  }
  if (&inner == &scratch) write_attr(e.attr, scratch, out);
}

}  // namespace templating::detail
