// The parsed form of template files: trees of text and actions. A file parses by
// itself into its definitions; the set (template_set.h) joins files. Parse trees
// are immutable after parsing and shared between sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "templating/limits.h"
#include "templating/value.h"

namespace templating::detail {

// One template file: its name as given, its base name and its whole text.
// Nodes keep byte offsets into `text`; lines and columns are counted on demand.
struct FileText {
  std::string path;
  std::string base;
  std::string text;

  // 1-based line and column of a byte offset.
  std::uint32_t line_of(std::uint32_t offset) const;
  std::uint32_t column_of(std::uint32_t offset) const;

  // The shapes of template error messages, side by side; template_error below
  // is the third.
  //
  // A failure at byte `offset` (also its offset) with message
  // "template: BASE:LINE: reason": the shape of parse and escaping errors,
  // which name a line but no column.
  base::Error error_at(base::Errc code, std::string token, std::uint32_t offset,
                       std::string_view reason) const;
  // A failure while executing the action at bytes [offset, end) of the text:
  // "template: BASE:LINE:COL: in template "NAME", action ACTION: reason", the
  // action cut to its first 60 bytes and "..." when longer.
  base::Error action_error_at(base::Errc code, std::string token, std::uint32_t offset,
                              std::uint32_t end, std::string_view template_name,
                              std::string_view reason) const;
};

// A failure that belongs to no file: "template: reason".
base::Error template_error(base::Errc code, std::string token, std::string_view reason);

enum class Func : std::uint8_t { kNot, kAnd, kOr, kEq, kNe, kLen };

struct Pipeline;

// An operand or a function call, with an optional chain of fields after it.
struct Expr {
  enum class Kind : std::uint8_t { kDot, kVar, kLiteral, kParen, kCall };
  Kind kind = Kind::kDot;
  Func func = Func::kNot;      // kCall
  std::uint32_t var_slot = 0;  // kVar: index on the variable stack
  std::uint32_t offset = 0;    // where the operand starts
  Value literal;               // kLiteral
  std::vector<Expr> args;      // kCall arguments; kParen holds one
  std::vector<std::string> fields;
};

// `$a := x`, `$a = x`, `$i, $e := x` (range only) or a plain expression.
struct Pipeline {
  std::uint8_t decl_count = 0;  // variables declared (pushed) by this pipeline
  bool assign = false;          // `=`: store into the existing slot `assign_slot`
  std::uint32_t assign_slot = 0;
  Expr expr;
};

struct Node;

// What an action node carries beyond its position.
struct Action {
  Pipeline pipe;          // kPrint, the condition of kIf/kWith/kRange, kCall data
  bool has_pipe = false;  // kCall: whether data was given
  std::string name;       // kCall: the template to include
  std::vector<Node> body;
  std::vector<Node> else_body;  // "else if" and "else with" nest one node here
};

struct Node {
  enum class Kind : std::uint8_t { kText, kPrint, kIf, kWith, kRange, kCall };
  Kind kind = Kind::kText;
  std::uint32_t id = 0;      // dense per tree; indexes the escaping tables
  std::uint32_t offset = 0;  // the action's "{{" (or the text's first byte)
  std::uint32_t end = 0;     // one past the action's "}}"
  // kText: a view into FileText::text, or `owned` when texts were joined.
  std::string_view text;
  std::string owned;
  std::unique_ptr<Action> act;  // every kind but kText; kept apart so nodes stay small

  std::string_view str() const { return owned.empty() ? text : std::string_view(owned); }
};

// A named template: its nodes and the file they came from.
struct Tree {
  std::string name;
  std::shared_ptr<const FileText> file;
  std::vector<Node> root;
  std::uint32_t node_count = 0;
  std::uint32_t offset = 0;  // where the definition starts
  std::uint32_t end = 0;     // where it ends (its "{{end}}", or the end of file)
  bool empty = true;         // only white space (and comments, which are dropped)
};

// Every template one file defines: its own text under its base name, and each
// {{define}} and {{block}}. Two non-empty definitions of one name fail.
struct ParsedFile {
  std::shared_ptr<const FileText> file;
  std::vector<std::shared_ptr<const Tree>> trees;
};

// Limits of the parser; deeper nesting is a parse error, not a crash.
struct ParseLimits {
  std::uint32_t max_nesting = Limits{}.max_nesting;  // nested control structures and parentheses
};

// Parses one file. Errors: token "templating.parse", message
// "template: BASE:LINE: description".
base::Result<std::shared_ptr<const ParsedFile>> parse_file(std::string path, std::string text,
                                                           const ParseLimits& limits = {});

// The last element of a path: "templates/base.html" -> "base.html".
std::string_view base_name(std::string_view path);

}  // namespace templating::detail
