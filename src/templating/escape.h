// The escape functions that make a printed value safe where it lands: element
// text and attributes, URLs, script and style. Pure string functions; which one
// applies to a print is decided by the context analysis (context.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "templating/value.h"

namespace templating::detail {

// Written instead of a URL value whose scheme is not http, https or mailto.
inline constexpr std::string_view kUnsafeUrl = "#velmora-unsafe";
// Written instead of a style value with a character outside the allow-list.
inline constexpr std::string_view kUnsafeCss = "velmora-unsafe";

// Element text, RCDATA and quoted attribute values: & < > " ' + become entities,
// NUL becomes U+FFFD; every other byte is copied.
void escape_html(std::string_view s, std::string& out);

// Unquoted attribute values: as escape_html, and also white space, = and `
// become numeric references, so the value cannot end the attribute.
void escape_attr_unquoted(std::string_view s, std::string& out);

// The content of a JS string literal (either quote): quotes, backquote, < > &,
// $, backslash, slash, control characters and U+2028/U+2029 are escaped, so the
// text cannot end the string, the script element or a comment around it.
void escape_js_string(std::string_view s, std::string& out);

// Where in a URL a value lands.
enum class UrlPart : std::uint8_t {
  kStart,   // begins the URL: the scheme is checked
  kScheme,  // may still continue a scheme: ':' is encoded so none can form
  kPath,    // after the scheme, before any '?' or '#'
  kQuery,   // in the query or the fragment: all but unreserved bytes are encoded
};

// True when a URL value is a relative reference or uses http, https or mailto.
// Leading spaces and control characters, and tabs and newlines anywhere, are
// ignored as browsers ignore them; the scheme is compared without case.
bool is_safe_url(std::string_view url);

// Percent-encodes a URL value for `part` (at kStart an unsafe value becomes
// kUnsafeUrl). Valid %XX escapes are kept outside the query.
void escape_url(std::string_view s, UrlPart part, std::string& out);

// True when every byte is a letter, digit, space, '#', '.', ',', '%' or '-'.
bool is_safe_css(std::string_view s);

// The value when it is safe style text, else kUnsafeCss.
void escape_css(std::string_view s, std::string& out);

// Which escaper a print uses: the inner language, then the attribute quoting
// around it (kNone outside attributes).
enum class Sink : std::uint8_t { kHtml, kUrl, kJsValue, kJsString, kCss };
enum class AttrQuote : std::uint8_t { kNone, kQuoted, kUnquoted };

struct Escaper {
  Sink sink = Sink::kHtml;
  UrlPart url = UrlPart::kStart;
  AttrQuote attr = AttrQuote::kNone;

  friend bool operator==(const Escaper&, const Escaper&) = default;
};

// A short name for tests and diagnostics: "html", "attr-unquoted",
// "url-start|attr", "js-value", "js-string|attr", "css|attr-unquoted", ...
std::string describe(const Escaper& e);

// One printed value (a string, integer, boolean or missing value; lists and
// maps are rejected by the caller) written through an escaper a slice at a
// time, so the escaped form of a long value never exists whole. Decisions that
// depend on the whole value (is the URL or the style text safe) are made by a
// scan in the constructor. A slice never splits a sequence the escaper reads as
// one (a %XX escape, U+2028): the escaper may look past the slice's end and
// then writes the sequence whole. The value must outlive this object, which
// must not move while in use.
class EscapedValue {
 public:
  static constexpr std::size_t kSlice = 2048;

  EscapedValue(const Escaper& e, const Value& v, std::size_t slice = kSlice);
  EscapedValue(const EscapedValue&) = delete;
  EscapedValue& operator=(const EscapedValue&) = delete;

  bool done() const { return done_; }
  // Appends the escaped form of the next slice of at most `slice` bytes of the
  // value (with the quotes or spaces around it on the first and last piece).
  // At most 6 bytes are written per byte of the value, plus 6. `scratch` holds
  // the inner escaper's output when an attribute escaper follows.
  void next(std::string& out, std::string& scratch);

 private:
  enum class Mode : std::uint8_t { kCopy, kHtml, kUnquoted, kJs, kUrl };

  Mode mode_ = Mode::kCopy;
  AttrQuote outer_ = AttrQuote::kNone;  // attribute escaping after a non-HTML escaper
  UrlPart url_ = UrlPart::kPath;
  std::string_view body_;
  std::string_view prefix_;
  std::string_view suffix_;
  std::size_t pos_ = 0;
  std::size_t slice_;
  bool started_ = false;
  bool done_ = false;
  char digits_[24];  // an integer's text
};

// Writes a value through `e` whole (EscapedValue with a single slice).
// `scratch` is reused between calls to avoid allocations.
void write_escaped(const Escaper& e, const Value& v, std::string& out, std::string& scratch);

}  // namespace templating::detail
