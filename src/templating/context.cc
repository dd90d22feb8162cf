// The context state machine: a scanner over literal template text that follows
// the browser's tokenizer through text, tags, attribute values, URLs, scripts
// and styles, and refuses the spots where an action would make it guess.
#include "templating/context.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"

namespace templating::detail {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
// Byte classes of the tokenizer's hot loops, one table lookup per byte.
enum : std::uint8_t {
  kTagSpace = 1,      // white space as the HTML tokenizer sees it inside tags
  kEndsTagName = 2,   // white space, '/' and '>'
  kEndsAttrName = 4,  // those and '='
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (const char c : {' ', '\t', '\n', '\f', '\r'}) {
    t[static_cast<unsigned char>(c)] = kTagSpace | kEndsTagName | kEndsAttrName;
  }
  t['/'] = t['>'] = kEndsTagName | kEndsAttrName;
  t['='] = kEndsAttrName;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

bool has_class(char c, std::uint8_t cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}
bool is_tag_space(char c) {
  return has_class(c, kTagSpace);
}
bool is_js_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_js_word_char(char c) {
  return is_alnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

struct ElementName {
  Element element;
  std::string_view name;
};
constexpr ElementName kElements[] = {
    {Element::kScript, "script"},     {Element::kStyle, "style"},
    {Element::kTextarea, "textarea"}, {Element::kTitle, "title"},
    {Element::kIframe, "iframe"},     {Element::kNoembed, "noembed"},
    {Element::kNoframes, "noframes"}, {Element::kNoscript, "noscript"},
    {Element::kXmp, "xmp"},           {Element::kPlaintext, "plaintext"},
};

std::string_view element_name(Element e) {
  for (const auto& x : kElements) {
    if (x.element == e) return x.name;
  }
  return "";
}

Element classify_element(std::string_view name) {
  for (const auto& x : kElements) {
    if (base::iequals(name, x.name)) return x.element;
  }
  return Element::kNone;
}

// The context inside an element once its start tag has closed.
Context content_of(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::kScript:
      c.state = State::kJS;
      break;
    case Element::kStyle:
      c.state = State::kCSS;
      break;
    case Element::kNone:
      break;
    default:
      // <plaintext> never ends in a browser; ending it at "</plaintext" here
      // only makes prints after it escape as markup, which is safe in text.
      c.state = State::kRCDATA;
      break;
  }
  return c;
}

bool is_js_state(State s) {
  return s == State::kJS || s == State::kJSDqStr || s == State::kJSSqStr ||
         s == State::kJSLineCmt || s == State::kJSBlockCmt;
}

// Clears the fields that mean nothing in the state, so equal situations compare
// equal (joins and the per-context analysis cache rely on it).
Context canon(const Context& c) {
  Context r;
  r.state = c.state;
  switch (c.state) {
    case State::kText:
    case State::kHTMLComment:
      break;
    case State::kRCDATA:
    case State::kTag:
    case State::kAttrNameEnd:
      r.element = c.element;
      break;
    case State::kAfterName:
    case State::kBeforeValue:
      r.element = c.element;
      r.attr = c.attr;
      break;
    default:
      r.delim = c.delim;
      r.element = c.element;
      if (c.state == State::kURL) r.url = c.url;
      if (c.state == State::kJS || c.state == State::kJSLineCmt || c.state == State::kJSBlockCmt) {
        r.js = c.js;
      }
      break;
  }
  return r;
}

// The value context that the attribute `c.attr` opens, delimited by `d`.
Context enter_value(const Context& c, Delim d) {
  Context r;
  r.delim = d;
  r.element = c.element;
  switch (c.attr) {
    case AttrKind::kNormal:
      r.state = State::kAttr;
      break;
    case AttrKind::kURL:
      r.state = State::kURL;
      r.url = UrlState::kStart;
      break;
    case AttrKind::kJS:
      r.state = State::kJS;
      r.js = JsCtx::kRegexp;
      break;
    case AttrKind::kCSS:
      r.state = State::kCSS;
      break;
    case AttrKind::kUnsafe:
      r.state = State::kAttrUnsafe;
      break;
  }
  return r;
}

// Keywords after which a '/' starts a regular expression, not a division.
constexpr std::string_view kRegexpKeywords[] = {
    "break", "case", "continue", "delete", "do",  "else",   "finally", "in",    "instanceof",
    "new",   "of",   "return",   "throw",  "try", "typeof", "void",    "yield", "await",
};

// What a '/' after the code `code` means, `prev` being the meaning at its start.
JsCtx js_ctx_after(std::string_view code, JsCtx prev) {
  std::size_t n = code.size();
  while (n > 0 && is_js_space(code[n - 1])) --n;
  if (n == 0) return prev;
  const char last = code[n - 1];
  if (is_js_word_char(last)) {
    std::size_t b = n;
    while (b > 0 && is_js_word_char(code[b - 1])) --b;
    const std::string_view word = code.substr(b, n - b);
    for (const auto kw : kRegexpKeywords) {
      if (word == kw) return JsCtx::kRegexp;
    }
    return JsCtx::kDivOp;  // an identifier or a number ends an expression
  }
  if (last == ')' || last == ']') return JsCtx::kDivOp;
  // "x++ / 2" and "x-- / 2": postfix operators end an expression.
  if ((last == '+' || last == '-') && n >= 2 && code[n - 2] == last) return JsCtx::kDivOp;
  return JsCtx::kRegexp;
}

// Index of "</name" followed by white space, '/' or '>' (any case), or npos.
std::size_t find_end_tag(std::string_view s, std::string_view name) {
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    const std::size_t after = i + 2 + name.size();
    if (after >= s.size()) return std::string_view::npos;
    if (!base::iequals(s.substr(i + 2, name.size()), name)) continue;
    const char c = s[after];
    if (is_tag_space(c) || c == '/' || c == '>') return i;
  }
  return std::string_view::npos;
}

// True when `s` ends with the start of "</name" (and more than a lone '<' when
// `lone_lt_ok`): the next text or print could complete the end tag.
bool ends_with_partial_end_tag(std::string_view s, std::string_view name, bool lone_lt_ok) {
  std::string tag = "</";
  tag.append(name);
  for (std::size_t k = lone_lt_ok ? 2 : 1; k <= tag.size(); ++k) {
    if (s.size() >= k &&
        base::iequals(s.substr(s.size() - k), std::string_view(tag).substr(0, k))) {
      return true;
    }
  }
  return false;
}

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

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  base::append_utf8(cp, out);
}

// Decodes character references in attribute text, as the browser does before
// it hands the value to the script or URL parser. With `strict`, a reference
// this decoder does not know, or one an action might complete (at `boundary`),
// is an error: the scanner must not misread what the browser decodes.
bool decode_refs(std::string_view s, bool strict, bool boundary, std::string& out,
                 std::string& err) {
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
      while (j < s.size() && (hex ? base::hex_value(s[j]) >= 0 : is_digit(s[j]))) {
        cp = std::min<std::uint32_t>(
            cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(base::hex_value(s[j])), 0x110000);
        ++j;
      }
      if (j == digits) {
        if (strict && boundary && j == s.size()) {
          err = "a character reference is split by an action";
          return false;
        }
        out.push_back('&');
        continue;
      }
      if (j == s.size() && strict && boundary) {
        err = "a character reference is split by an action";
        return false;
      }
      if (j < s.size() && s[j] == ';') ++j;
      append_utf8(cp, out);
      i = j - 1;
      continue;
    }
    while (j < s.size() && is_alnum(s[j])) ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (name.empty()) {
      if (strict && boundary && j == s.size()) {
        err = "a character reference is split by an action";
        return false;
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
      err = "the character reference &" + std::string(name) +
            " is not supported in a script attribute; write the character itself";
      return false;
    }
    out.push_back('&');
  }
  return true;
}

class Scanner {
 public:
  Scanner(Context c, std::string_view s) : c_(c), s_(s) {}

  Transition run() {
    while (i_ < s_.size()) {
      bool ok = true;
      if (c_.delim != Delim::kNone) {
        ok = value();
      } else {
        switch (c_.state) {
          case State::kText:
            ok = text();
            break;
          case State::kRCDATA:
            ok = rcdata();
            break;
          case State::kTag:
          case State::kAttrNameEnd:
            ok = tag();
            break;
          case State::kAfterName:
            ok = after_name();
            break;
          case State::kBeforeValue:
            ok = before_value();
            break;
          case State::kCSS:
            ok = style();
            break;
          case State::kHTMLComment:
            ok = comment();
            break;
          default:
            ok = script();
            break;  // the JS states of a <script> element
        }
      }
      if (!ok) return Transition{canon(c_), err_, err_at_};
    }
    return Transition{canon(c_), {}, 0};
  }

 private:
  bool fail(std::size_t at, std::string reason) {
    err_ = std::move(reason);
    err_at_ = at;
    return false;
  }

  std::size_t tag_name_end(std::size_t from) const {
    while (from < s_.size() && !has_class(s_[from], kEndsTagName)) ++from;
    return from;
  }

  bool text() {
    const std::size_t j = s_.find('<', i_);
    if (j == std::string_view::npos) {
      i_ = s_.size();
      return true;
    }
    const std::string_view rest = s_.substr(j);
    if (rest.size() == 1) {
      return fail(j, "'<' ends the text just before an action; write &lt; or add a space");
    }
    const char n = rest[1];
    if (n == '!') {
      if (rest.starts_with("<!--")) {
        const std::string_view after = rest.substr(4);
        // "<!-->" and "<!--->" are whole (empty) comments.
        if (after.starts_with(">")) {
          i_ = j + 5;
        } else if (after.starts_with("->")) {
          i_ = j + 6;
        } else {
          c_ = Context{};
          c_.state = State::kHTMLComment;
          i_ = j + 4;
        }
        return true;
      }
      if (std::string_view("<!--").starts_with(rest)) {
        return fail(j, "a comment opener '<!--' is split by an action");
      }
      i_ = j + 2;
      return true;
    }
    if (n == '/') {
      if (rest.size() == 2) return fail(j, "'</' ends the text just before an action");
      if (!is_alpha(rest[2])) {
        i_ = j + 2;
        return true;
      }
      const std::size_t e = tag_name_end(j + 2);
      if (e == s_.size()) return fail(j, "a tag name is split by an action");
      c_ = Context{};
      c_.state = State::kTag;
      i_ = e;
      return true;
    }
    if (is_alpha(n)) {
      const std::size_t e = tag_name_end(j + 1);
      if (e == s_.size()) return fail(j, "a tag name is split by an action");
      c_ = Context{};
      c_.state = State::kTag;
      c_.element = classify_element(s_.substr(j + 1, e - j - 1));
      i_ = e;
      return true;
    }
    i_ = j + 1;
    return true;
  }

  // Content that only its end tag ends: <title>, <textarea>, <style> and the
  // raw text elements.
  bool raw_until_end_tag(bool lone_lt_ok) {
    const std::string_view name = element_name(c_.element);
    const std::string_view rest = s_.substr(i_);
    const std::size_t j = find_end_tag(rest, name);
    if (j == std::string_view::npos) {
      if (ends_with_partial_end_tag(rest, name, lone_lt_ok)) {
        return fail(s_.size() - 1, "an end tag </" + std::string(name) + "> is split by an action");
      }
      i_ = s_.size();
      return true;
    }
    i_ += j + 2 + name.size();
    c_ = Context{};
    c_.state = State::kTag;
    return true;
  }

  bool rcdata() { return raw_until_end_tag(false); }
  bool style() { return raw_until_end_tag(true); }

  bool script() {
    const std::string_view rest = s_.substr(i_);
    const std::size_t j = find_end_tag(rest, "script");
    const std::string_view span = rest.substr(0, j);
    // "<!--" switches the tokenizer into states where "</script>" may not end
    // the element; nothing here models them.
    if (const auto k = span.find("<!--"); k != std::string_view::npos) {
      return fail(i_ + k, "'<!--' inside a <script> element is not supported");
    }
    const bool boundary = j == std::string_view::npos;
    if (boundary && ends_with_partial_end_tag(rest, "script", true)) {
      return fail(s_.size() - 1, "an end tag </script> is split by an action");
    }
    if (!js_scan(span, boundary, i_)) return false;
    if (boundary) {
      i_ = s_.size();
      return true;
    }
    i_ += j + 2 + 6;
    c_ = Context{};
    c_.state = State::kTag;
    return true;
  }

  bool comment() {
    const std::string_view rest = s_.substr(i_);
    std::size_t j = rest.find("-->");
    std::size_t len = 3;
    if (const auto k = rest.find("--!>"); k < j) {
      j = k;
      len = 4;
    }
    if (j == std::string_view::npos) {
      if (rest.ends_with("-") || rest.ends_with("--!")) {
        return fail(s_.size() - 1, "a comment end '-->' is split by an action");
      }
      i_ = s_.size();
      return true;
    }
    i_ += j + len;
    c_ = Context{};
    return true;
  }

  bool tag() {
    if (c_.state == State::kAttrNameEnd) {
      const char ch = s_[i_];
      if (ch == '=') {
        return fail(i_,
                    "an attribute value follows a name that an action ends; keep the name "
                    "and its '=' in one text");
      }
      if (!is_tag_space(ch) && ch != '/' && ch != '>') {
        return fail(i_, "an attribute name is split by an action");
      }
      c_.state = State::kTag;
    }
    while (i_ < s_.size() && (is_tag_space(s_[i_]) || s_[i_] == '/')) ++i_;
    if (i_ == s_.size()) return true;
    if (s_[i_] == '>') {
      ++i_;
      c_ = content_of(c_.element);
      return true;
    }
    if (s_[i_] == '=') return fail(i_, "an attribute name must not begin with '='");
    std::size_t e = i_;
    while (e < s_.size() && !has_class(s_[e], kEndsAttrName)) ++e;
    if (e == s_.size()) {
      // The name ends here for us, but the browser would run it on into
      // whatever the action writes; tag() refuses a continuation.
      c_.state = State::kAttrNameEnd;
      i_ = e;
      return true;
    }
    c_.attr = attr_kind(s_.substr(i_, e - i_));
    c_.state = State::kAfterName;
    i_ = e;
    return true;
  }

  bool after_name() {
    while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
    if (i_ == s_.size()) return true;
    switch (s_[i_]) {
      case '=':
        c_.state = State::kBeforeValue;
        ++i_;
        break;
      case '>':
        ++i_;
        c_ = content_of(c_.element);
        break;
      default:
        c_.state = State::kTag;
        break;  // the next attribute
    }
    return true;
  }

  bool before_value() {
    while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
    if (i_ == s_.size()) return true;
    switch (s_[i_]) {
      case '"':
        c_ = enter_value(c_, Delim::kDouble);
        ++i_;
        break;
      case '\'':
        c_ = enter_value(c_, Delim::kSingle);
        ++i_;
        break;
      case '>':
        ++i_;
        c_ = content_of(c_.element);
        break;
      default:
        c_ = enter_value(c_, Delim::kSpace);
        break;
    }
    return true;
  }

  bool value() {
    const std::string_view rest = s_.substr(i_);
    std::size_t j = std::string_view::npos;
    switch (c_.delim) {
      case Delim::kDouble:
        j = rest.find('"');
        break;
      case Delim::kSingle:
        j = rest.find('\'');
        break;
      default:
        j = 0;
        while (j < rest.size() && !is_tag_space(rest[j]) && rest[j] != '>') ++j;
        if (j == rest.size()) j = std::string_view::npos;
        break;
    }
    const std::string_view span = rest.substr(0, j);
    const bool boundary = j == std::string_view::npos;
    if (c_.state == State::kURL || is_js_state(c_.state)) {
      const bool js = c_.state != State::kURL;
      std::string_view t = span;
      if (span.find('&') != std::string_view::npos) {
        if (!decode_refs(span, js, boundary, decoded_, err_)) return fail(i_, err_);
        t = decoded_;
      }
      if (js) {
        if (!js_scan(t, boundary, i_)) return false;
      } else {
        url_scan(t);
      }
    }
    if (boundary) {
      i_ = s_.size();
      return true;
    }
    const bool quoted = c_.delim != Delim::kSpace;
    const Element e = c_.element;
    c_ = Context{};
    c_.state = State::kTag;
    c_.element = e;
    i_ += j + (quoted ? 1 : 0);
    return true;
  }

  void url_scan(std::string_view t) {
    UrlState u = c_.url;
    std::size_t scheme_begin = std::string_view::npos;  // set when the scheme starts in `t`
    for (std::size_t k = 0; k < t.size() && u != UrlState::kQuery && u != UrlState::kUnsafe; ++k) {
      const char ch = t[k];
      switch (u) {
        case UrlState::kStart:
          if (static_cast<unsigned char>(ch) <= 0x20) break;  // browsers strip these
          if (is_alpha(ch)) {
            u = UrlState::kScheme;
            scheme_begin = k;
          } else {
            u = (ch == '?' || ch == '#') ? UrlState::kQuery : UrlState::kPath;
          }
          break;
        case UrlState::kScheme:
          if (ch == '\t' || ch == '\n' || ch == '\r') break;  // removed from URLs
          if (is_alnum(ch) || ch == '+' || ch == '-' || ch == '.') break;
          if (ch == ':') {
            u = UrlState::kUnsafe;  // a scheme we did not see whole
            if (scheme_begin != std::string_view::npos) {
              std::string scheme;
              for (const char x : t.substr(scheme_begin, k - scheme_begin)) {
                if (x != '\t' && x != '\n' && x != '\r') scheme.push_back(base::ascii_lower(x));
              }
              if (scheme != "javascript" && scheme != "vbscript" && scheme != "data") {
                u = UrlState::kPath;
              }
            }
          } else {
            u = (ch == '?' || ch == '#') ? UrlState::kQuery : UrlState::kPath;
          }
          break;
        case UrlState::kPath:
          if (ch == '?' || ch == '#') u = UrlState::kQuery;
          break;
        default:
          break;
      }
    }
    c_.url = u;
  }

  // Follows script code through strings, comments, regular expressions and
  // template literals. `boundary`: the text stops at an action (not at the end
  // of the element or attribute), so it must not stop mid-token.
  bool js_scan(std::string_view t, bool boundary, std::size_t at) {
    State st = c_.state;
    JsCtx ctx = c_.js;  // in a comment: the meaning of '/' before the comment
    std::size_t code_start = 0;
    JsCtx run_ctx = ctx;
    enum class Local : std::uint8_t { kNone, kRegexp, kTemplate } local = Local::kNone;
    bool in_class = false;
    for (std::size_t k = 0; k < t.size(); ++k) {
      const char ch = t[k];
      if (local == Local::kRegexp) {
        if (ch == '\\') {
          ++k;
        } else if (ch == '[') {
          in_class = true;
        } else if (ch == ']') {
          in_class = false;
        } else if (ch == '/' && !in_class) {
          local = Local::kNone;
          code_start = k + 1;
          run_ctx = JsCtx::kDivOp;
        }
        continue;
      }
      if (local == Local::kTemplate) {
        if (ch == '\\') {
          ++k;
        } else if (ch == '`') {
          local = Local::kNone;
          code_start = k + 1;
          run_ctx = JsCtx::kDivOp;
        } else if (ch == '$' && (k + 1 == t.size() || t[k + 1] == '{')) {
          if (k + 1 < t.size() || boundary) {
            return fail(at, "${...} inside a JS template literal is not supported");
          }
        }
        continue;
      }
      switch (st) {
        case State::kJS:
          if (ch == '"') {
            st = State::kJSDqStr;
          } else if (ch == '\'') {
            st = State::kJSSqStr;
          } else if (ch == '`') {
            local = Local::kTemplate;
          } else if (ch == '/') {
            if (k + 1 == t.size()) {
              if (boundary) {
                return fail(at,
                            "a '/' ends the script text before an action; its meaning "
                            "depends on what follows");
              }
              break;
            }
            const char nx = t[k + 1];
            if (nx == '/' || nx == '*') {
              ctx = js_ctx_after(t.substr(code_start, k - code_start), run_ctx);
              st = nx == '/' ? State::kJSLineCmt : State::kJSBlockCmt;
              ++k;
              break;
            }
            const JsCtx here = js_ctx_after(t.substr(code_start, k - code_start), run_ctx);
            if (here == JsCtx::kUnknown) {
              return fail(at,
                          "a '/' could start a regular expression or be a division here, "
                          "because the branches before it end differently");
            }
            if (here == JsCtx::kRegexp) {
              local = Local::kRegexp;
              in_class = false;
            }
          } else if (ch == '<' && t.substr(k).starts_with("<!--")) {
            return fail(at, "'<!--' in script code is not supported");
          } else if (ch == '-' && t.substr(k).starts_with("-->")) {
            return fail(at, "'-->' in script code is not supported");
          }
          break;
        case State::kJSDqStr:
        case State::kJSSqStr:
          if (ch == '\\') {
            if (k + 1 == t.size() && boundary) {
              return fail(at, "a JS string ends with a backslash before an action");
            }
            ++k;
          } else if (ch == (st == State::kJSDqStr ? '"' : '\'')) {
            st = State::kJS;
            code_start = k + 1;
            run_ctx = JsCtx::kDivOp;
          }
          break;
        case State::kJSLineCmt: {
          const bool ls = ch == '\xE2' && k + 2 < t.size() && t[k + 1] == '\x80' &&
                          (t[k + 2] == '\xA8' || t[k + 2] == '\xA9');
          if (ch == '\n' || ch == '\r' || ls) {
            if (ls) k += 2;
            st = State::kJS;
            code_start = k + 1;
            run_ctx = ctx;
          }
          break;
        }
        case State::kJSBlockCmt:
          if (ch == '*' && k + 1 < t.size() && t[k + 1] == '/') {
            ++k;
            st = State::kJS;
            code_start = k + 1;
            run_ctx = ctx;
          } else if (ch == '*' && k + 1 == t.size() && boundary) {
            return fail(at, "a JS comment end '*/' is split by an action");
          }
          break;
        default:
          break;
      }
    }
    if (local != Local::kNone && boundary) {
      return fail(at, local == Local::kRegexp
                          ? "an action inside a JS regular expression is not supported"
                          : "an action inside a JS template literal (backquote string) is not "
                            "supported");
    }
    if (st == State::kJS) ctx = js_ctx_after(t.substr(std::min(code_start, t.size())), run_ctx);
    c_.state = st;
    c_.js = ctx;
    return true;
  }

  Context c_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
  std::size_t err_at_ = 0;
  std::string decoded_;
};

UrlState join_url(UrlState a, UrlState b) {
  if (a == b) return a;
  if (a == UrlState::kUnsafe || b == UrlState::kUnsafe) return UrlState::kUnsafe;
  if (a == UrlState::kStart || a == UrlState::kScheme || b == UrlState::kStart ||
      b == UrlState::kScheme) {
    return UrlState::kScheme;
  }
  return UrlState::kQuery;
}

}  // namespace

std::uint32_t Context::key() const {
  return static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 5 |
         static_cast<std::uint32_t>(element) << 7 | static_cast<std::uint32_t>(attr) << 11 |
         static_cast<std::uint32_t>(url) << 14 | static_cast<std::uint32_t>(js) << 17;
}

Transition context_after(Context c, std::string_view text) {
  return Scanner(c, text).run();
}

base::Result<Escaper> escaper_for(const Context& in) {
  const Context c = in.state == State::kBeforeValue ? enter_value(in, Delim::kSpace) : in;
  const auto fail = [](std::string reason) {
    return base::Result<Escaper>(base::make_error("templating.escape", std::move(reason)));
  };
  Escaper e;
  e.attr = c.delim == Delim::kNone    ? AttrQuote::kNone
           : c.delim == Delim::kSpace ? AttrQuote::kUnquoted
                                      : AttrQuote::kQuoted;
  switch (c.state) {
    case State::kText:
    case State::kRCDATA:
    case State::kAttr:
      e.sink = Sink::kHtml;
      return e;
    case State::kURL:
      e.sink = Sink::kUrl;
      switch (c.url) {
        case UrlState::kStart:
          e.url = UrlPart::kStart;
          break;
        case UrlState::kScheme:
          e.url = UrlPart::kScheme;
          break;
        case UrlState::kPath:
          e.url = UrlPart::kPath;
          break;
        case UrlState::kQuery:
          e.url = UrlPart::kQuery;
          break;
        case UrlState::kUnsafe:
          return fail(
              "it lies in a URL whose scheme is javascript:, vbscript: or data:, or "
              "can't be known");
      }
      return e;
    case State::kJS:
    case State::kJSLineCmt:
    case State::kJSBlockCmt:
      e.sink = Sink::kJsValue;
      return e;
    case State::kJSDqStr:
    case State::kJSSqStr:
      e.sink = Sink::kJsString;
      return e;
    case State::kCSS:
      e.sink = Sink::kCss;
      return e;
    case State::kTag:
    case State::kAttrNameEnd:
    case State::kAfterName:
      return fail("it would write an attribute name; print only inside attribute values");
    case State::kAttrUnsafe:
      return fail("it lies in a srcdoc attribute, whose value is a document of its own");
    case State::kHTMLComment:
      return fail("it lies inside an HTML comment");
    case State::kBeforeValue:
      break;
  }
  return fail("it lies where no value may be printed");
}

Context context_after_print(const Context& in) {
  Context c = in.state == State::kBeforeValue ? enter_value(in, Delim::kSpace) : in;
  if (c.state == State::kURL && (c.url == UrlState::kStart || c.url == UrlState::kScheme)) {
    // The value may have been (part of) a scheme; text after it can't settle one.
    c.url = UrlState::kScheme;
  }
  if (c.state == State::kJS) c.js = JsCtx::kDivOp;  // a value is an expression
  return canon(c);
}

bool join(const Context& a, const Context& b, Context& out) {
  if (a == b) {
    out = a;
    return true;
  }
  // Between attributes. A name that an action ended forbids both a value and a
  // continuation, which is safe for every reading; after a finished name, the
  // plain tag reading refuses only the '=' that would start a value.
  const auto tagish = [](State s) {
    return s == State::kTag || s == State::kAttrNameEnd || s == State::kAfterName;
  };
  if (tagish(a.state) && tagish(b.state) && a.element == b.element) {
    out = Context{};
    out.element = a.element;
    out.state = (a.state == State::kAttrNameEnd || b.state == State::kAttrNameEnd)
                    ? State::kAttrNameEnd
                    : State::kTag;
    return true;
  }
  if (a.state != b.state || a.delim != b.delim || a.element != b.element) return false;
  if (a.state == State::kURL) {
    out = a;
    out.url = join_url(a.url, b.url);
    return true;
  }
  if (is_js_state(a.state) && a.js != b.js) {
    out = a;
    out.js = JsCtx::kUnknown;
    return true;
  }
  return false;
}

std::string describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::kText:
      return "element text";
    case State::kRCDATA:
      return "the text of a <" + std::string(element_name(c.element)) + ">";
    case State::kTag:
      return "a tag";
    case State::kAttrNameEnd:
      return "an attribute name";
    case State::kAfterName:
      return "a tag, after an attribute name";
    case State::kBeforeValue:
      return "a tag, before an attribute value";
    case State::kAttr:
      switch (c.delim) {
        case Delim::kDouble:
          return "a double-quoted attribute value";
        case Delim::kSingle:
          return "a single-quoted attribute value";
        default:
          return "an unquoted attribute value";
      }
    case State::kAttrUnsafe:
      s = "a srcdoc attribute value";
      break;
    case State::kURL:
      s = "a URL";
      switch (c.url) {
        case UrlState::kStart:
          s += " (at its start)";
          break;
        case UrlState::kScheme:
          s += " (in a possible scheme)";
          break;
        case UrlState::kPath:
          s += " (in its path)";
          break;
        case UrlState::kQuery:
          s += " (in its query or fragment)";
          break;
        case UrlState::kUnsafe:
          s += " (with an unsafe scheme)";
          break;
      }
      break;
    case State::kJS:
      s = c.js == JsCtx::kDivOp ? "script code (after an expression)" : "script code";
      break;
    case State::kJSDqStr:
      s = "a double-quoted JS string";
      break;
    case State::kJSSqStr:
      s = "a single-quoted JS string";
      break;
    case State::kJSLineCmt:
      s = "a JS line comment";
      break;
    case State::kJSBlockCmt:
      s = "a JS block comment";
      break;
    case State::kCSS:
      s = "a style";
      break;
    case State::kHTMLComment:
      return "an HTML comment";
  }
  switch (c.delim) {
    case Delim::kNone:
      break;
    case Delim::kDouble:
      s += " in a double-quoted attribute";
      break;
    case Delim::kSingle:
      s += " in a single-quoted attribute";
      break;
    case Delim::kSpace:
      s += " in an unquoted attribute";
      break;
  }
  return s;
}

namespace {

bool is_url_attr(std::string_view n) {
  // By length first: this runs for every attribute of every tag.
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",    "background", "cite", "classid",  "codebase", "data",
      "dynsrc", "formaction", "href",       "icon", "longdesc", "lowsrc",   "manifest",
      "ping",   "poster",     "profile",    "src",  "srcset",   "usemap",
  };
  for (const auto a : kUrlAttrs) {
    if (a.size() == n.size() && a == n) return true;
  }
  // Names that say they hold one: "imagesrc", "callback-url", "data-uri".
  for (std::size_t i = 0; i + 2 < n.size(); ++i) {
    if ((n[i] == 's' && n[i + 1] == 'r' && n[i + 2] == 'c') ||
        (n[i] == 'u' && n[i + 1] == 'r' && (n[i + 2] == 'i' || n[i + 2] == 'l'))) {
      return true;
    }
  }
  return false;
}

}  // namespace

AttrKind attr_kind(std::string_view raw) {
  // Attribute names are short; lower-case them without allocating.
  char small[32];
  std::string big;
  std::string_view n;
  if (raw.size() <= sizeof small) {
    for (std::size_t i = 0; i < raw.size(); ++i) small[i] = base::ascii_lower(raw[i]);
    n = std::string_view(small, raw.size());
  } else {
    big = base::to_lower(raw);
    n = big;
  }
  // Custom data attributes and namespaced names are judged by the rest of the
  // name: "data-src" and "xlink:href" hold URLs as much as "src" and "href".
  if (n.starts_with("data-")) n.remove_prefix(5);
  if (const auto colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return AttrKind::kURL;
    n.remove_prefix(colon + 1);
  }
  if (n.starts_with("on")) return AttrKind::kJS;
  if (n == "style") return AttrKind::kCSS;
  if (n == "srcdoc") return AttrKind::kUnsafe;
  return is_url_attr(n) ? AttrKind::kURL : AttrKind::kNormal;
}

}  // namespace templating::detail
