// The context type: its element names, canonical form, the escaper each
// context calls for, joins of branches and the words that describe a context
// in error messages.
#include "templating/context.h"

#include <string>
#include <utility>

#include "base/strings.h"

namespace templating::detail {
namespace {

struct ElementName {
  Element element;
  std::string_view name;
};
// Read in both directions: element_name looks up by value, element_named by name. kNone has no
// row, so the first falls back to an empty name and the second to kNone for a tag not listed. An
// element added to the enum needs a row here, or its tag is taken for one parsed as HTML.
constexpr ElementName kElements[] = {
    {Element::kScript, "script"},     {Element::kStyle, "style"},
    {Element::kTextarea, "textarea"}, {Element::kTitle, "title"},
    {Element::kIframe, "iframe"},     {Element::kNoembed, "noembed"},
    {Element::kNoframes, "noframes"}, {Element::kNoscript, "noscript"},
    {Element::kXmp, "xmp"},           {Element::kPlaintext, "plaintext"},
};

// Picks the part whose escaping is strict enough for both branches. An unsafe URL on either side
// wins, since escaper_for then refuses a print. If either side may still be forming a scheme, the
// result is kScheme, so a ':' gets encoded: kStart with kPath gives kScheme.
UrlState join_url(UrlState a, UrlState b) {
  if (a == b) return a;
  if (a == UrlState::kUnsafe || b == UrlState::kUnsafe) return UrlState::kUnsafe;
  if (a == UrlState::kStart || a == UrlState::kScheme || b == UrlState::kStart ||
      b == UrlState::kScheme) {
    return UrlState::kScheme;
  }
  // Only kPath against kQuery is left here. kQuery encodes every byte but the unreserved ones, so
  // it suits both.
  return UrlState::kQuery;
}

}  // namespace

std::string_view element_name(Element e) {
  for (const auto& x : kElements) {
    if (x.element == e) return x.name;
  }
  return "";
}

Element element_named(std::string_view tag) {
  for (const auto& x : kElements) {
    if (base::iequals(tag, x.name)) return x.element;
  }
  return Element::kNone;
}

bool is_js_state(State s) {
  return s == State::kJS || s == State::kJSDqStr || s == State::kJSSqStr ||
         s == State::kJSLineCmt || s == State::kJSBlockCmt;
}

// Starts from a default Context and copies back only the fields the state uses. A field left out
// here no longer tells two contexts apart, so any field that influences later escaping in a state
// must be copied for it.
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
    // Script, style and attribute value states. The delimiter stays because it selects the outer
    // attribute escaper; `attr` goes because the state now says what the value holds.
    default:
      r.delim = c.delim;
      r.element = c.element;
      if (c.state == State::kURL) r.url = c.url;
      // Comments keep `js` because a '/' after the comment reads as it would have before it. The
      // string states drop it.
      if (c.state == State::kJS || c.state == State::kJSLineCmt || c.state == State::kJSBlockCmt) {
        r.js = c.js;
      }
      break;
  }
  return r;
}

// Builds the result afresh, so `attr` returns to its default and the result is already in the form
// canon gives.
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
      // At the start of a script no expression precedes, so a '/' there would open a regular
      // expression.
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

// Packs each field into its own bits, so distinct contexts get distinct keys. State has 5 bits,
// delim 2, element 4, attr 3 and url 3, with js on top; an enum that outgrows its width would run
// into its neighbour. For example, kURL (8), kDouble (1) and kPath (2), the rest zero, give 8 + 32
// + 32768 = 32808.
std::uint32_t Context::key() const {
  return static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 5 |
         static_cast<std::uint32_t>(element) << 7 | static_cast<std::uint32_t>(attr) << 11 |
         static_cast<std::uint32_t>(url) << 14 | static_cast<std::uint32_t>(js) << 17;
}

base::Result<Escaper> escaper_for(const Context& in) {
  // A print straight after '=' starts an unquoted value itself, so it is judged as lying inside
  // that value.
  const Context c = in.state == State::kBeforeValue ? enter_value(in, Delim::kSpace) : in;
  const auto fail = [](std::string reason) {
    return base::Result<Escaper>(
        base::make_error(base::Errc::kInvalidInput, "templating.escape", std::move(reason)));
  };
  Escaper e;
  // Both quote styles share one escaper, as escape_html replaces either quote. The content of a
  // script or style element has no delimiter and so gets no attribute escaping.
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
      // Comments use the value escaper too: it escapes '/' and line breaks in strings, so a
      // printed string can't end the comment.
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
    // Replaced by enter_value above, so this case is here only to keep the switch complete.
    case State::kBeforeValue:
      break;
  }
  return fail("it lies where no value may be printed");
}

// Makes the same move into an unquoted value as escaper_for, so the escaper chosen and the context
// that follows agree. A print right after the '=' of a URL attribute leaves kURL, delimited by
// kSpace, at kScheme.
Context context_after_print(const Context& in) {
  Context c = in.state == State::kBeforeValue ? enter_value(in, Delim::kSpace) : in;
  if (c.state == State::kURL && (c.url == UrlState::kStart || c.url == UrlState::kScheme)) {
    // The value may have been (part of) a scheme; text after it can't settle one.
    c.url = UrlState::kScheme;
  }
  if (c.state == State::kJS) c.js = JsCtx::kDivOp;  // a value is an expression
  return canon(c);
}

// Expects canonical contexts, since leftover fields would make equal situations differ. When it
// returns false, `out` is untouched.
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
    // `out` is written before `a` and `b` are read for the last time, here and in the URL case, so
    // it must not be the same object as either.
    out = Context{};
    out.element = a.element;
    out.state = (a.state == State::kAttrNameEnd || b.state == State::kAttrNameEnd)
                    ? State::kAttrNameEnd
                    : State::kTag;
    return true;
  }
  // What remains can differ only in `attr`, `url` or `js`; element text against a tag, or a
  // double-quoted value against a single-quoted one, can't be joined.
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
  // Reached, for example, by two kBeforeValue contexts whose attributes are of different kinds:
  // the value to come would need two different escapers.
  return false;
}

// States that return at once are complete phrases; the others set `s` and get the delimiter added
// at the end. A URL at kPath in single quotes reads "a URL (in its path) in a single-quoted
// attribute".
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
    // Content of a script or style element: no attribute to mention.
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

}  // namespace templating::detail
