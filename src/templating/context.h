// The context type of the escaping analysis: where in an HTML document a point
// of the output lies, which escaper a print there needs, and how the contexts of
// two branches join. How template text moves a context is html_scanner.h's job;
// this file holds only what the scanners and the analysis share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "templating/escape.h"

namespace templating::detail {

enum class State : std::uint8_t {
  kText,         // element text
  kRCDATA,       // text of <title>, <textarea> or a raw text element: only its end tag counts
  kTag,          // inside a tag, between attributes
  kAttrNameEnd,  // an attribute name ended where an action begins
  kAfterName,    // after an attribute name, before '=' or the next attribute
  kBeforeValue,  // after '=', before the value
  kAttr,         // an ordinary attribute value
  kAttrUnsafe,   // a value that is itself a document (srcdoc): no prints
  kURL,          // a URL attribute value
  kJS,           // script code: a <script> element or an on* attribute value
  kJSDqStr,      // a "..." JS string
  kJSSqStr,      // a '...' JS string
  kJSLineCmt,    // a // JS comment
  kJSBlockCmt,   // a /* */ JS comment
  kCSS,          // a <style> element or a style attribute value
  kHTMLComment,  // <!-- ... -->
};

// How the attribute value the context lies in is delimited (kNone outside values).
enum class Delim : std::uint8_t { kNone, kDouble, kSingle, kSpace };

// Elements whose content is not parsed as HTML. Besides script, style, title
// and textarea, the browser keeps the content of the raw text elements iframe,
// noembed, noframes, noscript (with scripting on), xmp and plaintext as text.
enum class Element : std::uint8_t {
  kNone,
  kScript,
  kStyle,
  kTextarea,
  kTitle,
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kXmp,
  kPlaintext,
};

// What an attribute's value holds, from its name.
enum class AttrKind : std::uint8_t { kNormal, kURL, kJS, kCSS, kUnsafe };

// Where a URL value has got to.
enum class UrlState : std::uint8_t {
  kStart,   // nothing yet (or only spaces)
  kScheme,  // scheme characters whose start lies in an earlier text or print
  kPath,    // the scheme is settled and harmless
  kQuery,   // after '?' or '#'
  kUnsafe,  // a javascript:, vbscript: or data: URL, or a scheme that can't be known
};

// What a '/' in script code starts: a regular expression or a division.
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  Element element = Element::kNone;
  AttrKind attr = AttrKind::kNormal;
  UrlState url = UrlState::kStart;
  JsCtx js = JsCtx::kRegexp;

  friend bool operator==(const Context&, const Context&) = default;
  std::uint32_t key() const;
};

// The lower-case tag name of `e` ("" for kNone), and the element a tag name
// (any case) opens: kNone for every element parsed as HTML.
std::string_view element_name(Element e);
Element element_named(std::string_view tag);

// True for the states inside script code, strings and comments included.
bool is_js_state(State s);

// `c` with the fields that mean nothing in its state cleared, so equal
// situations compare equal (joins and the per-context analysis cache rely on it).
Context canon(const Context& c);

// The value context that the attribute `c.attr` opens, delimited by `d`.
Context enter_value(const Context& c, Delim d);

// The escaper for a print at `c`, or the reason no print may stand there.
base::Result<Escaper> escaper_for(const Context& c);

// The context after a print at `c` (whose escaper_for succeeded).
Context context_after_print(const Context& c);

// The context two branches agree on, or false when they can't be joined. Joins
// pick a context that is safe for both: between attributes, one that refuses
// what only one branch would allow; a URL part not known for sure escapes as if
// it might still be a scheme; a '/' after differing script text is an error.
bool join(const Context& a, const Context& b, Context& out);

// The context in words, for error messages: "element text", "a tag", ...
std::string describe(const Context& c);

}  // namespace templating::detail
