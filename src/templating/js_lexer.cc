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

base::Result<Context> fail(const char* reason) {
  return base::make_error(base::Errc::kInvalidInput, "templating.escape", reason);
}

// One pass over script text. Besides the states a Context names (code, the
// two strings, the two comments) the text may be in a regular expression or
// a template literal, which an action may not enter. Each step reads the byte
// at k, and the bytes after it that belong with it (k then moves to the last
// of them); it returns why the text cannot be escaped, or nullptr.
class JsScanner {
 public:
  JsScanner(const Context& c, std::string_view t, bool boundary)
      : t_(t), boundary_(boundary), st_(c.state), ctx_(c.js), run_ctx_(c.js) {}

  const char* step(std::size_t& k) {
    if (local_ == Local::kRegexp) return in_regexp(k);
    if (local_ == Local::kTemplate) return in_template(k);
    switch (st_) {
      case State::kJS:
        return in_code(k);
      case State::kJSDqStr:
      case State::kJSSqStr:
        return in_string(k);
      case State::kJSLineCmt:
        return in_line_comment(k);
      case State::kJSBlockCmt:
        return in_block_comment(k);
      default:
        return nullptr;
    }
  }

  // After the last byte: the context the text leaves, in `c`.
  const char* finish(Context& c) {
    if (local_ != Local::kNone && boundary_) {
      return local_ == Local::kRegexp
                 ? "an action inside a JS regular expression is not supported"
                 : "an action inside a JS template literal (backquote string) is not supported";
    }
    if (st_ == State::kJS) ctx_ = ctx_before(t_.size());
    c.state = st_;
    c.js = ctx_;
    return nullptr;
  }

 private:
  enum class Local : std::uint8_t { kNone, kRegexp, kTemplate };

  // What a '/' at k would mean, from the code since the last string,
  // regular expression or comment ended.
  JsCtx ctx_before(std::size_t k) const {
    const std::size_t start = std::min(code_start_, t_.size());
    return js_ctx_after(t_.substr(start, k - start), run_ctx_);
  }
  // Code starts again behind k, `run` being the meaning of '/' at its start.
  void resume_code(std::size_t k, JsCtx run) {
    st_ = State::kJS;
    local_ = Local::kNone;
    code_start_ = k + 1;
    run_ctx_ = run;
  }

  const char* in_regexp(std::size_t& k) {
    const char ch = t_[k];
    if (ch == '\\') {
      ++k;
    } else if (ch == '[') {
      in_class_ = true;
    } else if (ch == ']') {
      in_class_ = false;
    } else if (ch == '/' && !in_class_) {
      resume_code(k, JsCtx::kDivOp);
    }
    return nullptr;
  }

  const char* in_template(std::size_t& k) {
    const char ch = t_[k];
    if (ch == '\\') {
      ++k;
    } else if (ch == '`') {
      resume_code(k, JsCtx::kDivOp);
    } else if (ch == '$' && (k + 1 == t_.size() || t_[k + 1] == '{')) {
      if (k + 1 < t_.size() || boundary_) {
        return "${...} inside a JS template literal is not supported";
      }
    }
    return nullptr;
  }

  const char* in_code(std::size_t& k) {
    const char ch = t_[k];
    if (ch == '"') {
      st_ = State::kJSDqStr;
    } else if (ch == '\'') {
      st_ = State::kJSSqStr;
    } else if (ch == '`') {
      local_ = Local::kTemplate;
    } else if (ch == '/') {
      return at_slash(k);
    } else if (ch == '<' && t_.substr(k).starts_with("<!--")) {
      return "'<!--' in script code is not supported";
    } else if (ch == '-' && t_.substr(k).starts_with("-->")) {
      return "'-->' in script code is not supported";
    }
    return nullptr;
  }

  // A '/' in code: a comment, a regular expression or a division.
  const char* at_slash(std::size_t& k) {
    if (k + 1 == t_.size()) {
      if (!boundary_) return nullptr;
      return "a '/' ends the script text before an action; its meaning depends on what follows";
    }
    const char nx = t_[k + 1];
    if (nx == '/' || nx == '*') {
      // A comment keeps the meaning '/' had before it.
      ctx_ = ctx_before(k);
      st_ = nx == '/' ? State::kJSLineCmt : State::kJSBlockCmt;
      ++k;
      return nullptr;
    }
    const JsCtx here = ctx_before(k);
    if (here == JsCtx::kUnknown) {
      return "a '/' could start a regular expression or be a division here, because the "
             "branches before it end differently";
    }
    if (here == JsCtx::kRegexp) {
      local_ = Local::kRegexp;
      in_class_ = false;
    }
    return nullptr;
  }

  const char* in_string(std::size_t& k) {
    const char ch = t_[k];
    if (ch == '\\') {
      if (k + 1 == t_.size() && boundary_) {
        return "a JS string ends with a backslash before an action";
      }
      ++k;
    } else if (ch == (st_ == State::kJSDqStr ? '"' : '\'')) {
      resume_code(k, JsCtx::kDivOp);
    }
    return nullptr;
  }

  const char* in_line_comment(std::size_t& k) {
    const char ch = t_[k];
    // U+2028 and U+2029 end a line too.
    const bool separator = ch == '\xE2' && k + 2 < t_.size() && t_[k + 1] == '\x80' &&
                           (t_[k + 2] == '\xA8' || t_[k + 2] == '\xA9');
    if (ch == '\n' || ch == '\r' || separator) {
      if (separator) k += 2;
      resume_code(k, ctx_);
    }
    return nullptr;
  }

  const char* in_block_comment(std::size_t& k) {
    if (t_[k] != '*') return nullptr;
    if (k + 1 < t_.size() && t_[k + 1] == '/') {
      ++k;
      resume_code(k, ctx_);
    } else if (k + 1 == t_.size() && boundary_) {
      return "a JS comment end '*/' is split by an action";
    }
    return nullptr;
  }

  std::string_view t_;
  bool boundary_;
  State st_;
  JsCtx ctx_;  // in a comment: the meaning of '/' before the comment
  std::size_t code_start_ = 0;
  JsCtx run_ctx_;  // the meaning of '/' at code_start_
  Local local_ = Local::kNone;
  bool in_class_ = false;  // in a regular expression's [...]
};

}  // namespace

base::Result<Context> scan_js(Context c, std::string_view t, bool boundary) {
  JsScanner scan(c, t, boundary);
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (const char* why = scan.step(k)) return fail(why);
  }
  if (const char* why = scan.finish(c)) return fail(why);
  return c;
}

}  // namespace templating::detail
