/*
 * Cuts a template file into stretches of literal text and actions, and turns each action into
 * tokens. next() searches for "{{" from pos_, trims the text before it, then hands the action to
 * skip_comment() or lex_tokens(), whose result becomes the new pos_. A closing trim marker
 * concerns text not read yet, so it sets trim_next_ for the following call. The token readers
 * share a cursor passed by reference and leave it just behind what they consumed. Token text is a
 * view, while string contents are decoded into a buffer of the token's own.
 */
#include "templating/lexer.h"

#include <charconv>
#include <utility>

#include "base/strings.h"

namespace templating::detail {
namespace {

bool is_space(char c) {
  return kSpace.find(c) != std::string_view::npos;
}
bool is_ident_start(char c) {
  return base::is_alpha(c) || c == '_';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || base::is_digit(c);
}

// The tokens of one byte.
constexpr std::pair<char, Token::Kind> kPunctuation[] = {
    {'(', Token::Kind::kLParen}, {')', Token::Kind::kRParen}, {',', Token::Kind::kComma},
    {'|', Token::Kind::kPipe},   {'=', Token::Kind::kAssign},
};

// The byte a one-letter escape of a quoted string stands for, or -1.
int named_escape(char e) {
  switch (e) {
    case '\\':
      return '\\';
    case '"':
      return '"';
    case '\'':
      return '\'';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    default:
      // No escape above yields a negative value, so -1 is unambiguous and sends lex_escape() on to
      // the hexadecimal and octal forms.
      return -1;
  }
}

}  // namespace

base::Error Lexer::error(std::uint32_t offset, std::string_view desc) const {
  return file_.error_at(base::Errc::kInvalidInput, "templating.parse", offset, desc);
}

base::Result<Piece> Lexer::next() {
  Piece piece;
  const std::size_t open = src_.find("{{", pos_);
  piece.text = std::string_view(src_).substr(
      pos_, open == std::string::npos ? std::string::npos : open - pos_);
  piece.text_offset = static_cast<std::uint32_t>(pos_);
  if (trim_next_) {
    const std::string_view t = base::trim_left(piece.text, kSpace);
    // The offset moves with the trimmed front: for "  a" at 10 the text becomes "a" at 12, so
    // positions still match the file.
    piece.text_offset += static_cast<std::uint32_t>(piece.text.size() - t.size());
    piece.text = t;
    trim_next_ = false;
  }
  if (open == std::string::npos) {
    piece.last = true;
    pos_ = src_.size();
    return piece;
  }
  std::size_t p = open + 2;
  // The dash is a trim marker only with white space behind it; "{{-3}}" has none and prints the
  // number -3.
  if (p + 1 < src_.size() && src_[p] == '-' && is_space(src_[p + 1])) {
    piece.text = base::trim_right(piece.text, kSpace);
    p += 2;
  }
  piece.offset = static_cast<std::uint32_t>(open);
  // Cleared before the comment test, because an empty token list is how the parser recognises a
  // comment.
  toks_.clear();

  // A comment must fill the whole action: "{{/* ... */}}" with optional trims.
  const bool comment = src_.compare(p, 2, "/*") == 0;
  const auto end = comment ? skip_comment(piece.offset, p) : lex_tokens(piece.offset, p);
  if (!end) return end.error();
  if (!comment && toks_.empty()) return error(piece.offset, "empty action");
  pos_ = *end;
  piece.end = static_cast<std::uint32_t>(*end);
  return piece;
}

base::Result<std::size_t> Lexer::skip_comment(std::uint32_t start, std::size_t p) {
  const std::size_t close = src_.find("*/", p + 2);
  if (close == std::string::npos) return error(start, "unclosed comment");
  std::size_t q = close + 2;
  if (q < src_.size() && is_space(src_[q]) && src_.compare(q + 1, 3, "-}}") == 0) {
    trim_next_ = true;
    return q + 4;
  }
  if (src_.compare(q, 2, "}}") == 0) return q + 2;
  return error(start, "a comment must end with */}}");
}

base::Result<std::size_t> Lexer::lex_tokens(std::uint32_t start, std::size_t p) {
  for (;;) {
    bool space = false;
    while (p < src_.size() && is_space(src_[p])) {
      ++p;
      space = true;
    }
    if (p >= src_.size()) return error(start, "unclosed action");
    // Checked only between tokens, so a "}}" inside a quoted or raw string does not end the
    // action.
    if (src_.compare(p, 2, "}}") == 0) return p + 2;
    // The dash needs white space before it: "{{.A -}}" trims the text that follows, while in
    // "{{.A-}}" the dash is an unexpected character.
    if (space && src_.compare(p, 3, "-}}") == 0) {
      trim_next_ = true;
      return p + 3;
    }
    Token t{};
    t.space_before = space;
    t.offset = static_cast<std::uint32_t>(p);
    if (auto r = lex_token(p, t); !r) return r.error();
    toks_.push_back(std::move(t));
  }
}

base::Result<void> Lexer::lex_token(std::size_t& p, Token& t) {
  const char c = src_[p];
  const std::size_t begin = p;
  if (c == '.' || c == '$') return lex_chain(p, t);
  if (c == '"' || c == '`') {
    t.kind = Token::Kind::kString;
    return lex_string(p, t);
  }
  // A sign belongs to the number only when a digit follows directly; there are no arithmetic
  // operators it could be confused with.
  if (base::is_digit(c) ||
      ((c == '-' || c == '+') && p + 1 < src_.size() && base::is_digit(src_[p + 1]))) {
    return lex_number(p, t);
  }
  if (is_ident_start(c)) {
    while (p < src_.size() && is_ident_char(src_[p])) ++p;
    t.kind = Token::Kind::kIdent;
    t.text = std::string_view(src_).substr(begin, p - begin);
    return {};
  }
  if (c == ':' && p + 1 < src_.size() && src_[p + 1] == '=') {
    p += 2;
    t.kind = Token::Kind::kDeclare;
    t.text = ":=";
    return {};
  }
  for (const auto& [byte, kind] : kPunctuation) {
    if (c != byte) continue;
    ++p;
    t.kind = kind;
    t.text = std::string_view(src_).substr(begin, 1);
    return {};
  }
  return error(t.offset, std::string("unexpected character '") + c + "' in action");
}

base::Result<void> Lexer::lex_chain(std::size_t& p, Token& t) {
  const char c = src_[p];
  const std::size_t begin = p;
  t.kind = c == '.' ? Token::Kind::kDot : Token::Kind::kVar;
  ++p;
  if (c == '$') {
    while (p < src_.size() && is_ident_char(src_[p])) ++p;
  } else if (p < src_.size() && is_ident_start(src_[p])) {
    t.kind = Token::Kind::kField;
    while (p < src_.size() && is_ident_char(src_[p])) ++p;
  }
  // Takes a dot only when a name follows, so ".A.B" is one token. The dot left over in "$x." or
  // ".A.1" is reported below.
  while (p + 1 < src_.size() && src_[p] == '.' && is_ident_start(src_[p + 1])) {
    ++p;
    while (p < src_.size() && is_ident_char(src_[p])) ++p;
  }
  if (p < src_.size() && src_[p] == '.') {
    return error(t.offset, "bad field name in action");
  }
  t.text = std::string_view(src_).substr(begin, p - begin);
  return {};
}

base::Result<void> Lexer::lex_number(std::size_t& p, Token& t) {
  // Takes letters and dots too, so "12ab" is reported as one bad number instead of splitting into
  // a number and a name.
  const std::size_t begin = p++;
  while (p < src_.size() && (is_ident_char(src_[p]) || src_[p] == '.')) ++p;
  t.kind = Token::Kind::kNumber;
  t.text = std::string_view(src_).substr(begin, p - begin);
  std::string_view digits = t.text;
  // std::from_chars accepts a leading '-' but not a '+'.
  if (digits.front() == '+') digits.remove_prefix(1);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.num);
  // The whole token must be used up: "0x1F" stops at the 'x' and fails, and so does a value
  // outside the 64-bit range.
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return {};
  if (t.text.find_first_of(".eE") != std::string_view::npos &&
      t.text.find_first_of("xX") == std::string_view::npos) {
    return error(t.offset, "floating-point numbers are not supported: " + std::string(t.text));
  }
  return error(t.offset, "bad number: " + std::string(t.text));
}

base::Result<void> Lexer::lex_string(std::size_t& p, Token& t) {
  const char quote = src_[p];
  const std::size_t start = p++;
  // A raw string may span lines and has no escapes; its bytes are copied as they stand.
  if (quote == '`') {
    const std::size_t close = src_.find('`', p);
    if (close == std::string::npos) return error(t.offset, "unterminated raw string");
    t.str.assign(src_, p, close - p);
    p = close + 1;
    t.text = std::string_view(src_).substr(start, p - start);
    return {};
  }
  for (;;) {
    if (p >= src_.size() || src_[p] == '\n') {
      return error(t.offset, "unterminated quoted string");
    }
    const char c = src_[p++];
    if (c == '"') break;
    if (c != '\\') {
      t.str.push_back(c);
      continue;
    }
    if (auto r = lex_escape(p, t); !r) return r.error();
  }
  t.text = std::string_view(src_).substr(start, p - start);
  return {};
}

base::Result<void> Lexer::lex_escape(std::size_t& p, Token& t) {
  if (p >= src_.size()) return error(t.offset, "unterminated quoted string");
  const char e = src_[p++];
  if (const int b = named_escape(e); b >= 0) {
    t.str.push_back(static_cast<char>(b));
    return {};
  }
  const std::size_t hex_digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
  if (hex_digits == 0) {
    // Three octal digits, "\101".
    if (e >= '0' && e <= '7' && p + 1 < src_.size() && src_[p] >= '0' && src_[p] <= '7' &&
        src_[p + 1] >= '0' && src_[p + 1] <= '7') {
      // "\101" gives 1*64 + 0*8 + 1 = 65, the letter A. "\377" is 255, the largest byte; "\400"
      // would be 256.
      const int v = (e - '0') * 64 + (src_[p] - '0') * 8 + (src_[p + 1] - '0');
      if (v > 255) return error(t.offset, "octal escape out of range in string");
      t.str.push_back(static_cast<char>(v));
      p += 2;
      return {};
    }
    return error(t.offset, std::string("unknown escape \\") + e + " in string");
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < hex_digits; ++i, ++p) {
    const int d = p < src_.size() ? base::hex_value(src_[p]) : -1;
    if (d < 0) return error(t.offset, "malformed hexadecimal escape in string");
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  if (e == 'x') {
    t.str.push_back(static_cast<char>(v));
    return {};
  }
  // Surrogate halves and values above the Unicode maximum have no valid UTF-8 form.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return error(t.offset, "escape is not a valid code point");
  }
  base::append_utf8(v, t.str);
  return {};
}

}  // namespace templating::detail
