// The HTML scanner. It is a model of the browser's tokenizer that keeps only
// what decides escaping, and it refuses the spots where an action would make it
// guess; joins and escapers are the context's business (context.h).
#include "templating/html_scanner.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/strings.h"
#include "templating/char_refs.h"
#include "templating/js_lexer.h"

namespace templating::detail {
namespace {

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
  // Without building "</name": the tail of k bytes against its first k bytes.
  for (std::size_t k = lone_lt_ok ? 2 : 1; k <= 2 + name.size() && k <= s.size(); ++k) {
    const std::string_view tail = s.substr(s.size() - k);
    if (tail[0] != '<') continue;
    if (k == 1) return true;
    if (tail[1] == '/' && base::iequals(tail.substr(2), name.substr(0, k - 2))) return true;
  }
  return false;
}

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

// The kind of an attribute's value from its name (any case).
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

class Scanner {
 public:
  Scanner(Context c, std::string_view s) : c_(c), s_(s) {}

  base::Result<Context> run() {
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
      if (!ok) {
        auto e = base::make_error(base::Errc::kInvalidInput, "templating.escape", std::move(err_));
        e.offset = err_at_;
        return e;
      }
    }
    return canon(c_);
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

  // Inside a tag of `e` (kNone for an end tag), before its first attribute.
  void enter_tag(Element e = Element::kNone) {
    c_ = Context{};
    c_.state = State::kTag;
    c_.element = e;
  }

  // The tag whose '<' is at `lt` and whose name starts at `name_at`; only a
  // start tag's name chooses the element.
  bool open_tag(std::size_t lt, std::size_t name_at, bool end_tag) {
    const std::size_t e = tag_name_end(name_at);
    if (e == s_.size()) return fail(lt, "a tag name is split by an action");
    enter_tag(end_tag ? Element::kNone : element_named(s_.substr(name_at, e - name_at)));
    i_ = e;
    return true;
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
      if (!base::is_alpha(rest[2])) {
        i_ = j + 2;
        return true;
      }
      return open_tag(j, j + 2, /*end_tag=*/true);
    }
    if (base::is_alpha(n)) return open_tag(j, j + 1, /*end_tag=*/false);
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
    enter_tag();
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
    if (!script_code(span, boundary, i_)) return false;
    if (boundary) {
      i_ = s_.size();
      return true;
    }
    i_ += j + 2 + 6;
    enter_tag();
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
        if (auto r = decode_char_refs(span, js, boundary, decoded_); !r) {
          return fail(i_, r.error().message);
        }
        t = decoded_;
      }
      if (js) {
        if (!script_code(t, boundary, i_)) return false;
      } else {
        url_scan(t);
      }
    }
    if (boundary) {
      i_ = s_.size();
      return true;
    }
    const bool quoted = c_.delim != Delim::kSpace;
    enter_tag(c_.element);
    i_ += j + (quoted ? 1 : 0);
    return true;
  }

  // Script code of an element or attribute; errors point at `at`, where the
  // code starts in the text.
  bool script_code(std::string_view t, bool boundary, std::size_t at) {
    auto r = scan_js(c_, t, boundary);
    if (!r) return fail(at, r.error().message);
    c_ = *r;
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
          if (base::is_alpha(ch)) {
            u = UrlState::kScheme;
            scheme_begin = k;
          } else {
            u = (ch == '?' || ch == '#') ? UrlState::kQuery : UrlState::kPath;
          }
          break;
        case UrlState::kScheme:
          if (ch == '\t' || ch == '\n' || ch == '\r') break;  // removed from URLs
          if (base::is_alnum(ch) || ch == '+' || ch == '-' || ch == '.') break;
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

  Context c_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
  std::size_t err_at_ = 0;
  std::string decoded_;
};

}  // namespace

base::Result<Context> context_after(Context c, std::string_view text) {
  return Scanner(c, text).run();
}

}  // namespace templating::detail
