// The script lexer. Its judgement of '/' looks only at the code before it: an
// expression's end (a name other than a keyword such as return or typeof, a
// number, ')', ']', or a postfix "++" or "--") makes a division, anything else
// a regular expression.
#include "templating/js_lexer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/strings.h"

namespace templating::detail {
namespace {

bool is_js_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Every byte from 0x80 up counts as part of a word, so an identifier holding UTF-8 letters is read
// whole and a '/' after it divides.
bool is_js_word_char(char c) {
  return base::is_alnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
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
  // Blank code says nothing new, so the meaning passes through. This is the one path that can
  // return kUnknown.
  if (n == 0) return prev;
  const char last = code[n - 1];
  if (is_js_word_char(last)) {
    // Takes the whole trailing word, so "myreturn" is not mistaken for "return".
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

base::Result<Context> fail(std::string reason) {
  return base::make_error(base::Errc::kInvalidInput, "templating.escape", std::move(reason));
}

}  // namespace

// Walks the text once, byte by byte. State that must outlive the piece goes into `st` and `ctx`;
// regular expressions and template literals live only in `local`, which Context cannot carry, so
// they must close before an action.
base::Result<Context> scan_js(Context c, std::string_view t, bool boundary) {
  State st = c.state;
  JsCtx ctx = c.js;  // in a comment: the meaning of '/' before the comment
  // Code since the last string, comment or literal starts at `code_start`, and `run_ctx` is what a
  // '/' means there. Judging only that slice keeps the contents of strings and comments out of the
  // decision.
  std::size_t code_start = 0;
  JsCtx run_ctx = ctx;
  enum class Local : std::uint8_t { kNone, kRegexp, kTemplate } local = Local::kNone;
  bool in_class = false;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const char ch = t[k];
    if (local == Local::kRegexp) {
      if (ch == '\\') {
        // Skips the escaped character, so "\/" does not end the expression and "\[" opens no
        // class.
        ++k;
      } else if (ch == '[') {
        in_class = true;
      } else if (ch == ']') {
        in_class = false;
      } else if (ch == '/' && !in_class) {
        local = Local::kNone;
        code_start = k + 1;
        // The literal is a value, so a '/' after it divides. Flags change nothing: in "/a/g / 2"
        // the slice is "g ", a word, which also gives kDivOp.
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
          return fail("${...} inside a JS template literal is not supported");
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
              return fail(
                  "a '/' ends the script text before an action; its meaning "
                  "depends on what follows");
            }
            break;
          }
          const char nx = t[k + 1];
          if (nx == '/' || nx == '*') {
            // Kept in `ctx` for the length of the comment, because a comment does not change what
            // a later '/' means.
            ctx = js_ctx_after(t.substr(code_start, k - code_start), run_ctx);
            st = nx == '/' ? State::kJSLineCmt : State::kJSBlockCmt;
            ++k;
            break;
          }
          const JsCtx here = js_ctx_after(t.substr(code_start, k - code_start), run_ctx);
          if (here == JsCtx::kUnknown) {
            return fail(
                "a '/' could start a regular expression or be a division here, "
                "because the branches before it end differently");
          }
          if (here == JsCtx::kRegexp) {
            local = Local::kRegexp;
            in_class = false;
          }
        } else if (ch == '<' && t.substr(k).starts_with("<!--")) {
          return fail("'<!--' in script code is not supported");
        } else if (ch == '-' && t.substr(k).starts_with("-->")) {
          return fail("'-->' in script code is not supported");
        }
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        if (ch == '\\') {
          if (k + 1 == t.size() && boundary) {
            return fail("a JS string ends with a backslash before an action");
          }
          // Skips the escaped character, so an escaped quote does not close the string.
          ++k;
        } else if (ch == (st == State::kJSDqStr ? '"' : '\'')) {
          st = State::kJS;
          code_start = k + 1;
          run_ctx = JsCtx::kDivOp;
        }
        break;
      case State::kJSLineCmt: {
        // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which end a line in JavaScript
        // just as a newline does.
        const bool ls = ch == '\xE2' && k + 2 < t.size() && t[k + 1] == '\x80' &&
                        (t[k + 2] == '\xA8' || t[k + 2] == '\xA9');
        if (ch == '\n' || ch == '\r' || ls) {
          if (ls) k += 2;
          st = State::kJS;
          code_start = k + 1;
          // Restores the meaning from before the comment: if code "x " came first, a '/' on the
          // next line still divides.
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
          // A trailing '*' could be half of the comment's end, and the next call would start
          // without knowing of it.
          return fail("a JS comment end '*/' is split by an action");
        }
        break;
      default:
        break;
    }
  }
  if (local != Local::kNone && boundary) {
    return fail(local == Local::kRegexp
                    ? "an action inside a JS regular expression is not supported"
                    : "an action inside a JS template literal (backquote string) is not "
                      "supported");
  }
  // Only plain code needs a fresh judgement. In a comment `ctx` already holds the meaning from
  // before it, and after a string the closing quote sets it.
  if (st == State::kJS) ctx = js_ctx_after(t.substr(std::min(code_start, t.size())), run_ctx);
  c.state = st;
  c.js = ctx;
  return c;
}

}  // namespace templating::detail
