// The template parser: builds the node trees of one file from the texts and
// the actions' tokens the lexer (lexer.h) hands out. Variables are resolved to
// stack slots here, so execution never looks a name up.
#include "templating/parse.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "templating/lexer.h"

namespace templating::detail {

// Counts the newlines before the offset, so lines start at 1 and a newline belongs to the line it
// ends. An offset beyond the text is clamped to its end.
std::uint32_t FileText::line_of(std::uint32_t offset) const {
  const auto end = text.begin() + std::min<std::size_t>(offset, text.size());
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), end, '\n'));
}

// Columns start at 1 and count bytes, not characters. In "ab\ncd" offset 4 finds the newline at 2,
// so the line starts at 3 and the column is 2.
std::uint32_t FileText::column_of(std::uint32_t offset) const {
  const std::size_t at = std::min<std::size_t>(offset, text.size());
  // The search starts one byte before the offset, so a newline at the offset itself is not taken
  // for the start of its own line. Offset 0 has no byte before it and is handled apart.
  const std::size_t nl = text.rfind('\n', at == 0 ? std::string::npos : at - 1);
  const std::size_t start = (at == 0 || nl == std::string::npos) ? 0 : nl + 1;
  return 1 + static_cast<std::uint32_t>(at - start);
}

namespace {
constexpr std::string_view kErrorPrefix = "template: ";
}  // namespace

base::Error FileText::error_at(base::Errc code, std::string token, std::uint32_t offset,
                               std::string_view reason) const {
  std::string message(kErrorPrefix);
  message += base + ":" + std::to_string(line_of(offset)) + ": ";
  message.append(reason);
  auto e = base::make_error(code, std::move(token), std::move(message));
  e.offset = offset;
  return e;
}

// Unlike error_at(), this also gives the column, the template and the action's source, cut after
// 60 bytes. The offset must lie within the text, since substr() throws beyond it.
base::Error FileText::action_error_at(base::Errc code, std::string token, std::uint32_t offset,
                                      std::uint32_t end, std::string_view template_name,
                                      std::string_view reason) const {
  const std::string_view action = std::string_view(text).substr(offset, end - offset);
  std::string message(kErrorPrefix);
  message += base + ":" + std::to_string(line_of(offset)) + ":" +
             std::to_string(column_of(offset)) + ": in template \"";
  message.append(template_name);
  message += "\", action ";
  message.append(action.substr(0, 60));
  if (action.size() > 60) message += "...";
  message += ": ";
  message.append(reason);
  auto e = base::make_error(code, std::move(token), std::move(message));
  e.offset = offset;
  return e;
}

// For errors that have no place in a file; the message carries the common prefix but no line.
base::Error template_error(base::Errc code, std::string token, std::string_view reason) {
  std::string message(kErrorPrefix);
  message.append(reason);
  return base::make_error(code, std::move(token), std::move(message));
}

// Returns a view into `path`, so the caller must copy the result before changing or moving the
// path. "a/b.html" gives "b.html", and a path without a slash is returned whole.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// Uses the trim markers' white space, and an empty string counts as blank.
bool is_blank(std::string_view s) {
  return base::trim_left(s, kSpace).empty();
}

// Both argument bounds are inclusive; parse_command() checks them once the arguments are read.
struct FuncInfo {
  std::string_view name;
  Func func;
  std::size_t min_args;
  std::size_t max_args;
};

// The largest size_t, so the upper bound check can never fail for a function that takes any number
// of arguments.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);
constexpr FuncInfo kFuncs[] = {
    {"not", Func::kNot, 1, 1},   {"and", Func::kAnd, 1, kMany}, {"or", Func::kOr, 1, kMany},
    {"eq", Func::kEq, 2, kMany}, {"ne", Func::kNe, 2, 2},       {"len", Func::kLen, 1, 1},
};

const FuncInfo* find_func(std::string_view name) {
  for (const auto& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// These words are refused as function names and operands. The structural ones take effect only as
// the first word of an action, or after "else" in the case of "if" and "with".
bool is_keyword(std::string_view w) {
  return w == "if" || w == "else" || w == "end" || w == "range" || w == "with" || w == "define" ||
         w == "template" || w == "block";
}

// How a list of nodes ended.
enum class Stop : std::uint8_t { kEof, kEnd, kElse };

struct StopInfo {
  Stop kind;
  std::uint32_t offset;  // the stopping action's "{{"
  std::uint32_t end;     // one past its "}}"
};

// A recursive descent parser over one action at a time. toks_ and action_end_ describe the action
// read last, so a nested parse_list() replaces them: whatever is needed from an action must be
// taken before its body is parsed. The first error ends the whole parse, which is why error paths
// leave vars_ and next_id_ as they are.
class Parser {
 public:
  // Members are initialised in the order of their declaration: file_ must come before src_ and
  // lexer_, which refer into it, and lexer_ before toks_.
  Parser(std::shared_ptr<FileText> file, const ParseLimits& limits)
      : file_(std::move(file)), src_(file_->text), limits_(limits), lexer_(*file_) {}

  base::Result<std::shared_ptr<const ParsedFile>> run();

 private:
  base::Error error(std::uint32_t offset, std::string_view desc) const {
    return file_->error_at(base::Errc::kInvalidInput, "templating.parse", offset, desc);
  }

  base::Result<bool> next_action(std::vector<Node>& out, std::uint32_t& action_start);
  base::Result<StopInfo> parse_list(std::vector<Node>& out, std::uint32_t depth);
  base::Result<void> parse_control(Node::Kind kind, std::size_t k, std::uint32_t start,
                                   std::vector<Node>& out, std::uint32_t depth);
  base::Result<void> parse_define(std::uint32_t start, std::uint32_t depth);
  // The body of a {{define}} or {{block}} up to its {{end}}: a template of its own.
  base::Result<std::shared_ptr<Tree>> parse_tree_body(std::string name, std::uint32_t start,
                                                      std::uint32_t depth, std::string_view what);
  base::Result<void> parse_call(bool is_block, std::uint32_t start, std::vector<Node>& out,
                                std::uint32_t depth);
  base::Result<void> parse_pipeline(std::size_t k, std::size_t max_decls, Pipeline& out,
                                    std::string_view what);
  base::Result<void> parse_command(std::size_t& k, Expr& out, bool in_paren, std::uint32_t depth);
  base::Result<void> parse_operand(std::size_t& k, Expr& out, std::uint32_t depth);
  base::Result<std::uint32_t> find_var(const Token& t) const;
  base::Result<void> add_tree(std::shared_ptr<Tree> tree);

  void add_text(std::vector<Node>& out, std::uint32_t offset, std::string_view text);
  // Numbers nodes from 0 within their tree, so next_id_ ends up as the tree's node_count. Call it
  // before parsing a body, while action_end_ still belongs to this action.
  Node make_node(Node::Kind kind, std::uint32_t offset) {
    Node n;
    n.kind = kind;
    n.id = next_id_++;
    n.offset = offset;
    n.end = action_end_;
    if (kind != Node::Kind::kText) n.act = std::make_unique<Action>();
    return n;
  }
  std::string_view token_desc(std::size_t k) const {
    return k < toks_.size() ? std::string_view(toks_[k].text) : std::string_view("end of action");
  }

  std::shared_ptr<FileText> file_;
  const std::string& src_;
  ParseLimits limits_;
  Lexer lexer_;
  const std::vector<Token>& toks_ = lexer_.tokens();  // tokens of the current action
  std::uint32_t action_end_ = 0;                      // one past the current action's "}}"
  std::uint32_t next_id_ = 0;
  // The index of a name is its slot. Slot 0 is "$", and leaving a scope shortens the vector, so
  // slots are reused by sibling scopes.
  std::vector<std::string_view> vars_{"$"};  // names by stack slot
  std::vector<std::shared_ptr<Tree>> trees_;
};

base::Result<std::shared_ptr<const ParsedFile>> Parser::run() {
  auto top = std::make_shared<Tree>();
  top->name = file_->base;
  top->file = file_;
  // At depth 0 no control action is open, so an {{end}} or {{else}} that stops this list has no
  // partner.
  auto stop = parse_list(top->root, 0);
  if (!stop) return stop.error();
  if (stop->kind == Stop::kEnd) return error(stop->offset, "unexpected {{end}}");
  if (stop->kind == Stop::kElse) return error(stop->offset, "unexpected {{else}}");
  top->node_count = next_id_;
  top->end = static_cast<std::uint32_t>(src_.size());
  // Definitions leave no node behind, so a file of definitions with white space between them
  // counts as empty, as does a file with no nodes at all.
  top->empty = std::all_of(top->root.begin(), top->root.end(), [](const Node& n) {
    return n.kind == Node::Kind::kText && is_blank(n.str());
  });
  // The file's own tree is added last, after its definitions. If it is empty and a {{define}} uses
  // the file's base name, that definition stays in place.
  if (auto r = add_tree(std::move(top)); !r) return r.error();
  auto parsed = std::make_shared<ParsedFile>();
  parsed->file = file_;
  parsed->trees.assign(trees_.begin(), trees_.end());
  return std::shared_ptr<const ParsedFile>(std::move(parsed));
}

base::Result<void> Parser::add_tree(std::shared_ptr<Tree> tree) {
  for (auto& existing : trees_) {
    if (existing->name != tree->name) continue;
    // An empty definition never displaces a non-empty one; two non-empty ones
    // of one name in one file are a mistake worth reporting.
    if (existing->empty) {
      // The new tree takes the old one's position in the list, even when it is empty as well.
      existing = std::move(tree);
      return {};
    }
    if (!tree->empty) {
      return error(tree->offset, "template \"" + tree->name + "\" is defined twice");
    }
    // The existing tree has content and the new one has none, so the new one is dropped without an
    // error.
    return {};
  }
  trees_.push_back(std::move(tree));
  return {};
}

void Parser::add_text(std::vector<Node>& out, std::uint32_t offset, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == Node::Kind::kText) {
    // Texts separated only by a comment or a definition become one, so the
    // escaping analysis sees the markup the browser will see.
    Node& prev = out.back();
    if (prev.owned.empty()) prev.owned.assign(prev.text);
    prev.owned.append(text);
    return;
  }
  Node n = make_node(Node::Kind::kText, offset);
  n.text = text;
  out.push_back(std::move(n));
}

// Reads up to the next action: emits the text before it, and leaves the
// action's tokens in toks_. Returns false at the end of the file. Comments
// leave toks_ empty.
base::Result<bool> Parser::next_action(std::vector<Node>& out, std::uint32_t& action_start) {
  auto piece = lexer_.next();
  if (!piece) return piece.error();
  // Runs before the end-of-file test, so the text behind the last action is kept too.
  add_text(out, piece->text_offset, piece->text);
  if (piece->last) return false;
  action_start = piece->offset;
  action_end_ = piece->end;
  return true;
}

// Parses nodes into `out` until an {{end}}, an {{else}} or the end of the file, and tells the
// caller which it was. The stopping action is consumed and its tokens stay in toks_, where
// parse_control() looks for an "else if". Variables declared in the list are dropped on return.
base::Result<StopInfo> Parser::parse_list(std::vector<Node>& out, std::uint32_t depth) {
  const std::size_t scope = vars_.size();
  for (;;) {
    std::uint32_t start = 0;
    auto more = next_action(out, start);
    if (!more) return more.error();
    if (!*more) {
      vars_.resize(scope);
      return StopInfo{Stop::kEof, static_cast<std::uint32_t>(src_.size()), 0};
    }
    if (toks_.empty()) continue;  // a comment
    const Token& first = toks_[0];
    // Only an identifier can be a keyword; the quoted string "end" is an ordinary value to print.
    const std::string_view word = first.kind == Token::Kind::kIdent ? first.text : "";
    if (word == "end" || word == "else") {
      // Extra tokens after "else" are left to the caller, because "{{else if .A}}" is valid and
      // only parse_control() knows the enclosing action.
      if (word == "end" && toks_.size() > 1) return error(start, "unexpected tokens after end");
      vars_.resize(scope);
      return StopInfo{word == "end" ? Stop::kEnd : Stop::kElse, start, action_end_};
    }
    base::Result<void> r;
    if (word == "if") {
      r = parse_control(Node::Kind::kIf, 1, start, out, depth);
    } else if (word == "with") {
      r = parse_control(Node::Kind::kWith, 1, start, out, depth);
    } else if (word == "range") {
      r = parse_control(Node::Kind::kRange, 1, start, out, depth);
    } else if (word == "define") {
      if (depth != 0) return error(start, "{{define}} is allowed only at the top level");
      r = parse_define(start, depth);
    } else if (word == "template" || word == "block") {
      r = parse_call(word == "block", start, out, depth);
    } else {
      // Whatever is no keyword goes through here, including "{{$x := .A}}", whose variable then
      // stays visible until this list ends.
      Node n = make_node(Node::Kind::kPrint, start);
      r = parse_pipeline(0, 1, n.act->pipe, "action");
      if (r) out.push_back(std::move(n));
    }
    if (!r) return r.error();
  }
}

// `k` is the index of the first token of the value: 1 for "{{if .A}}", 2 for "{{else if .A}}".
// `start` is the action that errors about a missing {{end}} point to.
base::Result<void> Parser::parse_control(Node::Kind kind, std::size_t k, std::uint32_t start,
                                         std::vector<Node>& out, std::uint32_t depth) {
  // Bounds the recursion. With a limit of 200 the 200th nested action arrives with depth 199 and
  // passes, and the next one fails. Each "else if" also goes one level deeper.
  if (depth + 1 > limits_.max_nesting) return error(start, "actions nested too deeply");
  const std::string_view what = kind == Node::Kind::kIf     ? "if"
                                : kind == Node::Kind::kWith ? "with"
                                                            : "range";
  // Taken before the pipeline, so in "{{with $x := .A}}" the variable is visible in the body and
  // the else branch and gone after the {{end}}.
  const std::size_t scope = vars_.size();
  Node n = make_node(kind, start);
  if (auto r = parse_pipeline(k, kind == Node::Kind::kRange ? 2 : 1, n.act->pipe, what); !r) {
    return r.error();
  }
  auto stop = parse_list(n.act->body, depth + 1);
  if (!stop) return stop.error();
  if (stop->kind == Stop::kEof) {
    return error(start, "{{" + std::string(what) + "}} has no matching {{end}}");
  }
  if (stop->kind == Stop::kElse) {
    const bool chained = toks_.size() > 1 && toks_[1].kind == Token::Kind::kIdent &&
                         (toks_[1].text == "if" || toks_[1].text == "with");
    // {{range}} takes no chained condition; its "{{else if .A}}" falls to the other branch and is
    // refused for its extra tokens.
    if (chained && kind != Node::Kind::kRange) {
      // "{{else if x}}" is an if nested in the else branch; its {{end}} ends both.
      const Node::Kind inner = toks_[1].text == "if" ? Node::Kind::kIf : Node::Kind::kWith;
      // toks_ still holds the else action, so index 2 skips "else" and the keyword. The inner call
      // consumes the shared {{end}}, and no further list is read here.
      if (auto r = parse_control(inner, 2, stop->offset, n.act->else_body, depth + 1); !r) {
        return r.error();
      }
    } else {
      if (toks_.size() > 1) return error(stop->offset, "unexpected tokens after else");
      auto stop2 = parse_list(n.act->else_body, depth + 1);
      if (!stop2) return stop2.error();
      if (stop2->kind == Stop::kEof) {
        return error(start, "{{" + std::string(what) + "}} has no matching {{end}}");
      }
      if (stop2->kind == Stop::kElse) return error(stop2->offset, "{{else}} after {{else}}");
    }
  }
  vars_.resize(scope);
  out.push_back(std::move(n));
  return {};
}

base::Result<std::shared_ptr<Tree>> Parser::parse_tree_body(std::string name, std::uint32_t start,
                                                            std::uint32_t depth,
                                                            std::string_view what) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->file = file_;
  tree->offset = start;
  // A definition is a template of its own: fresh node ids and variables.
  const std::uint32_t saved_id = next_id_;
  // The body starts with "$" alone, so a variable of the enclosing template is undefined inside
  // it. The swap keeps the outer names until the body is done.
  std::vector<std::string_view> saved_vars{"$"};
  saved_vars.swap(vars_);
  next_id_ = 0;
  // The deeper level makes parse_list() refuse a {{define}} inside this body, while a {{block}}
  // may still nest.
  auto stop = parse_list(tree->root, depth + 1);
  if (!stop) return stop.error();
  if (stop->kind == Stop::kEof) return error(start, std::string(what) + " has no matching {{end}}");
  if (stop->kind == Stop::kElse)
    return error(stop->offset, "unexpected {{else}} in " + std::string(what));
  tree->node_count = next_id_;
  // The tree runs from the "{{" of its opening action to the "{{" of its {{end}}, which is not
  // included.
  tree->end = stop->offset;
  tree->empty = std::all_of(tree->root.begin(), tree->root.end(), [](const Node& n) {
    return n.kind == Node::Kind::kText && is_blank(n.str());
  });
  next_id_ = saved_id;
  vars_.swap(saved_vars);
  return tree;
}

base::Result<void> Parser::parse_define(std::uint32_t start, std::uint32_t depth) {
  if (toks_.size() != 2 || toks_[1].kind != Token::Kind::kString) {
    return error(start, "{{define}} needs a quoted template name");
  }
  // The name is passed by value, since parsing the body overwrites toks_. Raw strings are accepted
  // as names too.
  auto tree = parse_tree_body(toks_[1].str, start, depth, "{{define}}");
  if (!tree) return tree.error();
  return add_tree(std::move(*tree));
}

base::Result<void> Parser::parse_call(bool is_block, std::uint32_t start, std::vector<Node>& out,
                                      std::uint32_t depth) {
  const std::string_view what = is_block ? "{{block}}" : "{{template}}";
  if (toks_.size() < 2 || toks_[1].kind != Token::Kind::kString) {
    return error(start, std::string(what) + " needs a quoted template name");
  }
  // Created before the body is parsed, so the call takes its id from the enclosing tree and its
  // end from the opening action.
  Node n = make_node(Node::Kind::kCall, start);
  n.act->name = toks_[1].str;
  if (toks_.size() > 2) {
    n.act->has_pipe = true;
    // With no declarations allowed, "{{template "x" $y := .A}}" fails at the ":=" instead of
    // creating a variable.
    if (auto r = parse_pipeline(2, 0, n.act->pipe, what); !r) return r.error();
  }
  if (!is_block) {
    out.push_back(std::move(n));
    return {};
  }
  if (depth + 1 > limits_.max_nesting) return error(start, "actions nested too deeply");
  // {{block "x" .}}body{{end}} defines "x" as body and includes it here.
  auto tree = parse_tree_body(n.act->name, start, depth, what);
  if (!tree) return tree.error();
  // The enclosing list receives only the call; the body's nodes belong to the new tree.
  out.push_back(std::move(n));
  return add_tree(std::move(*tree));
}

base::Result<std::uint32_t> Parser::find_var(const Token& t) const {
  // "$x.A" is looked up as "$x"; the fields behind it are split off in parse_operand().
  const std::string_view name = t.text.substr(0, t.text.find('.'));
  // Searching from the newest slot lets an inner declaration hide an outer one of the same name.
  for (std::size_t i = vars_.size(); i-- > 0;) {
    if (vars_[i] == name) return static_cast<std::uint32_t>(i);
  }
  return error(t.offset, "undefined variable \"" + std::string(name) + "\"");
}

// Parses an optional declaration or assignment and then one value, which must use up the action.
// `max_decls` is 2 for {{range}}, 1 for other values and 0 for calls; `what` only names the action
// in messages.
base::Result<void> Parser::parse_pipeline(std::size_t k, std::size_t max_decls, Pipeline& out,
                                          std::string_view what) {
  if (k >= toks_.size()) return error(toks_[0].offset, "missing value for " + std::string(what));
  std::vector<std::string_view> declared;
  // A token such as "$x.A" is no target: only a variable without fields can be declared or
  // assigned.
  const auto plain_var = [&](std::size_t i) {
    return i < toks_.size() && toks_[i].kind == Token::Kind::kVar &&
           toks_[i].text.find('.') == std::string_view::npos;
  };
  if (max_decls > 0 && plain_var(k) && k + 1 < toks_.size()) {
    const Token::Kind next = toks_[k + 1].kind;
    if (next == Token::Kind::kDeclare) {
      declared.push_back(toks_[k].text);
      k += 2;
    } else if (next == Token::Kind::kAssign) {
      // Assignment needs an existing variable and records its slot; it adds no name to vars_.
      auto slot = find_var(toks_[k]);
      if (!slot) return slot.error();
      out.assign = true;
      out.assign_slot = *slot;
      k += 2;
    } else if (next == Token::Kind::kComma) {
      if (max_decls < 2) return error(toks_[k].offset, "only {{range}} declares two variables");
      // For "$i, $e := .L" the four tokens from k are "$i", the comma, "$e" and ":=", so the value
      // starts at k + 4. Assigning to two variables with "=" is refused.
      if (!plain_var(k + 2) || k + 3 >= toks_.size() ||
          toks_[k + 3].kind != Token::Kind::kDeclare) {
        return error(toks_[k].offset,
                     "{{range}} declares one or two variables: "
                     "{{range $i, $e := ...}}");
      }
      declared.push_back(toks_[k].text);
      declared.push_back(toks_[k + 2].text);
      k += 4;
    }
    if (k >= toks_.size()) return error(toks_[0].offset, "missing value for " + std::string(what));
  }
  if (auto r = parse_command(k, out.expr, false, 0); !r) return r.error();
  // parse_command() stops at a '|' or a ')' without consuming it, so "{{len .A)}}" is caught here.
  if (k < toks_.size()) {
    if (toks_[k].kind == Token::Kind::kPipe) {
      return error(toks_[k].offset, "pipelines with | are not supported; use a function call");
    }
    return error(toks_[k].offset,
                 "unexpected \"" + std::string(token_desc(k)) + "\" in " + std::string(what));
  }
  // Declared after the value, so "$x := $x" reads the outer $x.
  for (auto name : declared) vars_.push_back(name);
  out.decl_count = static_cast<std::uint8_t>(declared.size());
  return {};
}

// Reads a function call or a single operand. Arguments are operands, not calls, so a nested call
// needs parentheses, as in "not (eq .A 1)". `k` moves past what was read, and a closing
// parenthesis is left to the caller.
base::Result<void> Parser::parse_command(std::size_t& k, Expr& out, bool in_paren,
                                         std::uint32_t depth) {
  const Token& t = toks_[k];
  if (t.kind == Token::Kind::kIdent && !is_keyword(t.text) && t.text != "true" &&
      t.text != "false") {
    const FuncInfo* f = find_func(t.text);
    if (f == nullptr) {
      return error(t.offset, "function \"" + std::string(t.text) + "\" is not defined");
    }
    out.kind = Expr::Kind::kCall;
    out.func = f->func;
    out.offset = t.offset;
    ++k;
    while (k < toks_.size() && toks_[k].kind != Token::Kind::kRParen &&
           toks_[k].kind != Token::Kind::kPipe) {
      out.args.emplace_back();
      if (auto r = parse_operand(k, out.args.back(), depth); !r) return r.error();
    }
    // Checked after all arguments are read, so the message can give the real count: "len .A .B"
    // reports want 1, got 2.
    if (out.args.size() < f->min_args || out.args.size() > f->max_args) {
      std::string want = std::to_string(f->min_args);
      if (f->max_args == kMany) want = "at least " + want;
      return error(t.offset, "wrong number of arguments for " + std::string(f->name) + ": want " +
                                 want + ", got " + std::to_string(out.args.size()));
    }
    return {};
  }
  if (auto r = parse_operand(k, out, depth); !r) return r.error();
  if (k < toks_.size() && (!in_paren || toks_[k].kind != Token::Kind::kRParen) &&
      toks_[k].kind != Token::Kind::kPipe) {
    return error(toks_[k].offset, "unexpected \"" + std::string(token_desc(k)) +
                                      "\": only a function takes arguments");
  }
  return {};
}

base::Result<void> Parser::parse_operand(std::size_t& k, Expr& out, std::uint32_t depth) {
  const Token& t = toks_[k];
  out.offset = t.offset;
  // Splits "A.B" into "A" and "B". The leading dot must be removed first, or the list would begin
  // with an empty name.
  const auto split_fields = [&out](std::string_view chain) {
    while (!chain.empty()) {
      const auto dot = chain.find('.');
      out.fields.emplace_back(chain.substr(0, dot));
      if (dot == std::string_view::npos) break;
      chain.remove_prefix(dot + 1);
    }
  };
  switch (t.kind) {
    case Token::Kind::kDot:
      out.kind = Expr::Kind::kDot;
      ++k;
      return {};
    case Token::Kind::kField:
      // A field is the dot with a path: ".A.B" becomes kDot with the fields A and B, and a bare
      // "." the same kind with none.
      out.kind = Expr::Kind::kDot;
      split_fields(t.text.substr(1));
      ++k;
      return {};
    case Token::Kind::kVar: {
      auto slot = find_var(t);
      if (!slot) return slot.error();
      out.kind = Expr::Kind::kVar;
      out.var_slot = *slot;
      const auto dot = t.text.find('.');
      if (dot != std::string_view::npos) split_fields(t.text.substr(dot + 1));
      ++k;
      return {};
    }
    case Token::Kind::kString:
      out.kind = Expr::Kind::kLiteral;
      out.literal = Value(t.str);
      ++k;
      return {};
    case Token::Kind::kNumber:
      out.kind = Expr::Kind::kLiteral;
      out.literal = Value(t.num);
      ++k;
      return {};
    case Token::Kind::kIdent:
      if (t.text == "true" || t.text == "false") {
        out.kind = Expr::Kind::kLiteral;
        out.literal = Value(t.text == "true");
        ++k;
        return {};
      }
      // Reached where a value is expected, as for "len" in "eq len .A 3"; without parentheses it
      // would be unclear which arguments belong to which function.
      if (find_func(t.text) != nullptr) {
        return error(t.offset, "function " + std::string(t.text) +
                                   " used as a value; put the call in parentheses");
      }
      if (is_keyword(t.text)) {
        return error(t.offset, "unexpected keyword \"" + std::string(t.text) + "\"");
      }
      return error(t.offset, "function \"" + std::string(t.text) + "\" is not defined");
    case Token::Kind::kLParen: {
      // Bounds the recursion through parse_command(). Parentheses are counted from 0 in each
      // pipeline, apart from the depth of control actions.
      if (depth + 1 > limits_.max_nesting) return error(t.offset, "parentheses nested too deeply");
      ++k;
      if (k >= toks_.size() || toks_[k].kind == Token::Kind::kRParen) {
        return error(t.offset, "empty parentheses");
      }
      // The inner expression is the single argument of a kParen node, which leaves the node's own
      // fields free for a path behind the parenthesis.
      out.kind = Expr::Kind::kParen;
      out.args.emplace_back();
      if (auto r = parse_command(k, out.args.back(), true, depth + 1); !r) return r.error();
      if (k >= toks_.size() || toks_[k].kind != Token::Kind::kRParen) {
        if (k < toks_.size() && toks_[k].kind == Token::Kind::kPipe) {
          return error(toks_[k].offset, "pipelines with | are not supported; use a function call");
        }
        return error(t.offset, "unclosed parenthesis");
      }
      ++k;
      // "(x).A" reads a field of the result; a space would make ".A" an argument.
      if (k < toks_.size() && toks_[k].kind == Token::Kind::kField && !toks_[k].space_before) {
        split_fields(toks_[k].text.substr(1));
        ++k;
      }
      return {};
    }
    default:
      return error(t.offset, "unexpected \"" + std::string(t.text) + "\" in operand");
  }
}

}  // namespace

base::Result<std::shared_ptr<const ParsedFile>> parse_file(std::string path, std::string text,
                                                           const ParseLimits& limits) {
  auto file = std::make_shared<FileText>();
  // base_name() returns a view into `path`, so the copy has to be made before the path is moved.
  file->base = std::string(base_name(path));
  file->path = std::move(path);
  file->text = std::move(text);
  Parser p(std::move(file), limits);
  return p.run();
}

}  // namespace templating::detail
