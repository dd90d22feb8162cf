// The lexer of template files: finds the "{{" actions in a file's text, with
// their trim markers and comments, and reads each action into tokens. The
// parser (parse.cc) builds the node trees from what it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "templating/parse.h"

namespace templating::detail {

// White space between tokens and what the trim markers "{{- " and " -}}" remove.
inline constexpr std::string_view kSpace = " \t\r\n";

struct Token {
  enum class Kind : std::uint8_t {
    kDot,
    kField,
    kVar,
    kString,
    kNumber,
    kIdent,
    kLParen,
    kRParen,
    kDeclare,
    kAssign,
    kComma,
    kPipe,
  };
  Kind kind;
  bool space_before;
  std::uint32_t offset;
  std::string_view text;  // the token's source; for kField and kVar without the sigil
  std::string str;        // kString: the decoded text
  std::int64_t num = 0;   // kNumber
};

// The text up to an action, and where the action lies.
struct Piece {
  std::string_view text;          // trimmed as the markers beside it ask
  std::uint32_t text_offset = 0;  // where `text` starts in the file
  bool last = false;              // the file ends after `text`: no action follows
  std::uint32_t offset = 0;       // the action's "{{"
  std::uint32_t end = 0;          // one past its "}}"
};

class Lexer {
 public:
  explicit Lexer(const FileText& file) : file_(file), src_(file.text) {}

  // Reads the text up to the next action, and the action: its tokens replace
  // tokens(), which a comment ("{{/* ... */}}") leaves empty. Errors: token
  // "templating.parse", message "template: BASE:LINE: description".
  base::Result<Piece> next();
  const std::vector<Token>& tokens() const { return toks_; }

 private:
  base::Error error(std::uint32_t offset, std::string_view desc) const;
  // A comment from its "/*" at `p`; the action began at `start`.
  base::Result<std::size_t> skip_comment(std::uint32_t start, std::size_t p);
  // The tokens from `p` to the action's "}}"; returns the position behind it.
  base::Result<std::size_t> lex_tokens(std::uint32_t start, std::size_t p);
  base::Result<void> lex_token(std::size_t& p, Token& t);
  // ".", ".A.B", "$", "$x", "$x.A": one token, fields joined by dots.
  base::Result<void> lex_chain(std::size_t& p, Token& t);
  base::Result<void> lex_number(std::size_t& p, Token& t);
  base::Result<void> lex_string(std::size_t& p, Token& t);
  // One escape of a quoted string, its backslash behind `p`, decoded into t.str.
  base::Result<void> lex_escape(std::size_t& p, Token& t);

  const FileText& file_;
  const std::string& src_;
  std::size_t pos_ = 0;     // scanning position in src_
  bool trim_next_ = false;  // the last action ended with " -}}"
  std::vector<Token> toks_;
};

}  // namespace templating::detail
