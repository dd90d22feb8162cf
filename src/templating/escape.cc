// Escape functions. Each scans for the next byte that needs a replacement and
// appends the run before it whole, so safe text costs one append per run.
#include "templating/escape.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/percent.h"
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

// The bytes [from, to) of a JS string's content; looks past `to` for U+2028
// and U+2029 and returns where the next slice begins (past `to` when one of
// them crossed it).
std::size_t escape_js_range(std::string_view s, std::size_t from, std::size_t to, std::string& out);

// The bytes [from, to) of a URL value for `part`, without the scheme check;
// looks past `to` to tell a valid %XX escape.
void escape_url_range(std::string_view s, std::size_t from, std::size_t to, UrlPart part,
                      std::string& out);

constexpr char kHexLower[] = "0123456789abcdef";

void append_js_unicode(unsigned c, std::string& out) {
  out.append("\\u00");
  out.push_back(kHexLower[(c >> 4) & 0xF]);
  out.push_back(kHexLower[c & 0xF]);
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
  escape_js_range(s, 0, s.size(), out);
}

namespace {

std::size_t escape_js_range(std::string_view s, std::size_t from, std::size_t to,
                            std::string& out) {
  std::size_t run = from;
  std::size_t i = from;
  for (; i < to; ++i) {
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
  // After a line separator that crossed `to`, run == i and nothing is left.
  out.append(s.data() + run, i - run);
  return i;
}

}  // namespace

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
    scheme.push_back(base::ascii_lower(c));
  }
  return true;  // no colon: a relative path
}

void escape_url(std::string_view s, UrlPart part, std::string& out) {
  if (part == UrlPart::kStart && !is_safe_url(s)) {
    out.append(kUnsafeUrl);
    return;
  }
  escape_url_range(s, 0, s.size(), part, out);
}

namespace {

void escape_url_range(std::string_view s, std::size_t from, std::size_t to, UrlPart part,
                      std::string& out) {
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (base::is_url_unreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (part == UrlPart::kQuery) {
      base::append_percent_escape(c, out);
      continue;
    }
    if (base::is_valid_percent_escape(s, i)) {
      out.push_back('%');
      continue;
    }
    if (c == ':' && part == UrlPart::kScheme) {
      base::append_percent_escape(c, out);
      continue;
    }
    if (is_path_reserved(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    base::append_percent_escape(c, out);
  }
}

}  // namespace

bool is_safe_css(std::string_view s) {
  for (const char c : s) {
    const bool ok =
        base::is_alnum(c) || c == ' ' || c == '#' || c == '.' || c == ',' || c == '%' || c == '-';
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

EscapedValue::EscapedValue(const Escaper& e, const Value& v, std::size_t slice)
    : slice_(slice == 0 ? 1 : slice) {
  // Strings print as their text, integers in decimal, booleans as true/false,
  // missing values as nothing.
  switch (v.kind()) {
    case Value::Kind::kString:
      body_ = v.as_string();
      break;
    case Value::Kind::kInt: {
      const auto r = std::to_chars(digits_, digits_ + sizeof digits_, v.as_int());
      body_ = std::string_view(digits_, static_cast<std::size_t>(r.ptr - digits_));
      break;
    }
    case Value::Kind::kBool:
      body_ = v.as_bool() ? "true" : "false";
      break;
    default:
      break;
  }
  if (e.sink == Sink::kHtml) {
    mode_ = e.attr == AttrQuote::kUnquoted ? Mode::kUnquoted : Mode::kHtml;
    return;
  }
  outer_ = e.attr;
  switch (e.sink) {
    case Sink::kUrl:
      if (e.url == UrlPart::kStart && !is_safe_url(body_)) {
        body_ = kUnsafeUrl;  // mode kCopy
        return;
      }
      mode_ = Mode::kUrl;
      url_ = e.url;
      return;
    case Sink::kCss:
      if (!is_safe_css(body_)) body_ = kUnsafeCss;
      return;
    case Sink::kJsString:
      mode_ = Mode::kJs;
      return;
    case Sink::kJsValue:
      // Spaces keep a number or keyword from joining the tokens around it
      // ("x-{{.N}}" with -1 must not become "x--1").
      if (v.kind() == Value::Kind::kString) {
        mode_ = Mode::kJs;
        prefix_ = suffix_ = "\"";
      } else if (v.is_missing()) {
        body_ = " null ";
      } else {
        prefix_ = suffix_ = " ";
      }
      return;
    case Sink::kHtml:
      return;
  }
}

void EscapedValue::next(std::string& out, std::string& scratch) {
  if (done_) return;
  std::string& inner = outer_ == AttrQuote::kNone ? out : scratch;
  if (&inner == &scratch) scratch.clear();
  if (!started_) {
    inner.append(prefix_);
    started_ = true;
  }
  const std::size_t end = pos_ + std::min(slice_, body_.size() - pos_);
  const std::string_view piece = body_.substr(pos_, end - pos_);
  switch (mode_) {
    case Mode::kCopy:
      inner.append(piece);
      pos_ = end;
      break;
    case Mode::kHtml:
      escape_html(piece, inner);
      pos_ = end;
      break;
    case Mode::kUnquoted:
      escape_attr_unquoted(piece, inner);
      pos_ = end;
      break;
    case Mode::kJs:
      pos_ = escape_js_range(body_, pos_, end, inner);
      break;
    case Mode::kUrl:
      escape_url_range(body_, pos_, end, url_, inner);
      pos_ = end;
      break;
  }
  if (pos_ >= body_.size()) {
    inner.append(suffix_);
    done_ = true;
  }
  if (&inner == &scratch) write_attr(outer_, scratch, out);
}

void write_escaped(const Escaper& e, const Value& v, std::string& out, std::string& scratch) {
  EscapedValue ev(e, v, static_cast<std::size_t>(-1));
  ev.next(out, scratch);
}

}  // namespace templating::detail
