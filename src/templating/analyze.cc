// The escaping analysis. Each (template, start context) pair becomes one
// instance; a recursive call assumes the callee ends where it starts and the
// assumption is checked once the callee is done.
#include "templating/analyze.h"

#include <algorithm>
#include <utility>

#include "templating/context.h"
#include "templating/html_scanner.h"

namespace templating::detail {
namespace {

// Marks a slot that holds neither an escaper nor an instance index, such as that of a print that
// only declares or assigns; holes_of skips such prints.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
// Range bodies may be walked twice to reach their fixpoint, and nested ranges
// multiply that; a budget keeps a pathological template from running long.
constexpr std::uint32_t kMaxSteps = 1u << 20;

// Walks a template node by node and passes the HTML context along. instantiate and walk call each
// other for nested templates, memo_ ensures one Instance per tree and start context, and escapers
// and callee indices go into the slots of prog_.instances. The set and the program must outlive
// the analyzer, which holds references to them.
class Analyzer {
 public:
  Analyzer(const SetData& set, Program& prog) : set_(set), prog_(prog) {}

  base::Result<void> run(std::string_view name) {
    const auto it = set_.templates.find(name);
    if (it == set_.templates.end()) {
      return template_error(base::Errc::kNotFound, "templating.undefined",
                            "no template \"" + std::string(name) + "\" is defined");
    }
    const Tree& t = *it->second;
    // The entry is instantiated first and therefore gets index 0, which describe_holes relies on.
    auto r = instantiate(t, Context{}, 0);
    if (!r) return r.error();
    if (r->second.state != State::kText) {
      return error(
          t, t.end,
          "template \"" + t.name + "\" ends in " + describe(r->second) + ", not in element text");
    }
    return {};
  }

 private:
  // While done is false, end holds the start context as a guess.
  struct Memo {
    std::uint32_t index;
    Context end;
    bool done;
    bool assumed;  // a recursive call used the guess end == start
  };

  static base::Error error(const Tree& t, std::uint32_t offset, std::string_view reason) {
    return t.file->error_at(base::Errc::kInvalidInput, "templating.escape", offset, reason);
  }

  static std::string action_text(const Tree& t, const Node& n) {
    std::string_view s = std::string_view(t.file->text).substr(n.offset, n.end - n.offset);
    if (s.size() > 60) return std::string(s.substr(0, 57)) + "...";
    return std::string(s);
  }

  // Returns the instance index and the context in which the template ends. The memo is consulted
  // before the depth test, so recursion in an unchanged context stops at the lookup; only chains
  // of new (tree, context) pairs go deeper.
  base::Result<std::pair<std::uint32_t, Context>> instantiate(const Tree& t, Context c,
                                                              std::uint32_t depth) {
    const auto key = std::make_pair(&t, c.key());
    if (const auto it = memo_.find(key); it != memo_.end()) {
      if (!it->second.done) it->second.assumed = true;
      return std::make_pair(it->second.index, it->second.done ? it->second.end : c);
    }
    if (depth > set_.max_call_depth) {
      return error(
          t, t.offset,
          "templates nested deeper than " + std::to_string(set_.max_call_depth) + " calls");
    }
    const auto index = static_cast<std::uint32_t>(prog_.instances.size());
    prog_.instances.push_back(Instance{&t, std::vector<std::uint32_t>(t.node_count, kNoSlot)});
    // Entered before the body is walked, so that a call back to the same pair finds it instead of
    // recursing again.
    memo_.emplace(key, Memo{index, c, false, false});
    auto end = walk(index, t, t.root, c, depth);
    if (!end) return end.error();
    Memo& m = memo_.at(key);
    m.done = true;
    m.end = *end;
    // Callers inside the recursion, already finished ones too, were analysed with the guess. If it
    // proves wrong, their escapers rest on the wrong context, so the whole analysis fails.
    if (m.assumed && !(*end == c)) {
      return error(t, t.offset,
                   "template \"" + t.name + "\" includes itself but ends in " + describe(*end) +
                       " after starting in " + describe(c));
    }
    return std::make_pair(index, *end);
  }

  base::Result<Context> walk(std::uint32_t inst, const Tree& t, const std::vector<Node>& nodes,
                             Context c, std::uint32_t depth) {
    for (const Node& n : nodes) {
      auto r = walk_node(inst, t, n, c, depth);
      if (!r) return r.error();
      c = *r;
    }
    return c;
  }

  base::Result<Context> branches(std::uint32_t inst, const Tree& t, const Node& n, Context c,
                                 std::uint32_t depth, std::string_view what) {
    auto a = walk(inst, t, n.act->body, c, depth);
    if (!a) return a.error();
    // For an empty else body walk returns c itself, so the main body must then end in a context
    // that joins with c.
    auto b = walk(inst, t, n.act->else_body, c, depth);
    if (!b) return b.error();
    Context j;
    if (!join(*a, *b, j)) {
      return error(t, n.offset,
                   "the branches of {{" + std::string(what) +
                       "}} end in different contexts: " + describe(*a) + " and " + describe(*b));
    }
    return j;
  }

  base::Result<Context> walk_node(std::uint32_t inst, const Tree& t, const Node& n, Context c,
                                  std::uint32_t depth) {
    // steps_ runs on over the whole analysis. Each range level can double the walks of its body,
    // so a node inside 20 nested ranges could be visited 2^20 times.
    if (++steps_ > kMaxSteps) {
      return error(t, n.offset, "the template is too complex to analyse");
    }
    switch (n.kind) {
      case Node::Kind::kText: {
        const auto after = context_after(c, n.str());
        if (!after) {
          // The reported offset counts from the start of this text node, so the node's own offset
          // is added.
          const auto at = static_cast<std::uint32_t>(after.error().offset.value_or(0));
          return error(t, n.offset + at, after.error().message);
        }
        return *after;
      }
      case Node::Kind::kPrint: {
        if (n.act->pipe.decl_count > 0 || n.act->pipe.assign) return c;  // prints nothing
        auto e = escaper_for(c);
        if (!e) {
          return error(t, n.offset, action_text(t, n) + " can't be escaped: " + e.error().message);
        }
        // A second pass of a range overwrites this slot, so the escaper chosen for the joined
        // start context remains.
        prog_.instances[inst].slots[n.id] = pack_escaper(*e);
        return context_after_print(c);
      }
      case Node::Kind::kIf:
        return branches(inst, t, n, c, depth, "if");
      case Node::Kind::kWith:
        return branches(inst, t, n, c, depth, "with");
      case Node::Kind::kRange: {
        // The body runs again from where it ended: it must end where it
        // starts, or somewhere a second pass agrees with.
        Context start = c;
        // The first pass starts in c. If its end joins with c to something new, a second pass
        // starts from that joined context and must give it back unchanged. The loop is left by
        // break or by an error, so start then holds for every iteration.
        for (int pass = 0; pass < 2; ++pass) {
          auto body = walk(inst, t, n.act->body, start, depth);
          if (!body) return body.error();
          Context j;
          if (!join(start, *body, j)) {
            return error(t, n.offset,
                         "the body of {{range}} starts in " + describe(start) + " but ends in " +
                             describe(*body));
          }
          if (j == start) break;
          if (pass == 1) {
            return error(t, n.offset,
                         "the body of {{range}} does not end in the context it "
                         "starts in");
          }
          start = j;
        }
        // The else body starts in c, not in start, because it runs in place of the iterations, not
        // after them.
        auto other = walk(inst, t, n.act->else_body, c, depth);
        if (!other) return other.error();
        Context j;
        if (!join(start, *other, j)) {
          return error(t, n.offset,
                       "the branches of {{range}} end in different contexts: " + describe(start) +
                           " and " + describe(*other));
        }
        return j;
      }
      case Node::Kind::kCall: {
        const auto it = set_.templates.find(n.act->name);
        if (it == set_.templates.end()) {
          return t.file->error_at(base::Errc::kNotFound, "templating.undefined", n.offset,
                                  "no template \"" + n.act->name + "\" is defined");
        }
        auto r = instantiate(*it->second, c, depth + 1);
        if (!r) return r.error();
        // Indexed again after instantiate, which may have grown and moved prog_.instances; a
        // reference taken before the call could dangle.
        prog_.instances[inst].slots[n.id] = r->first;
        return r->second;
      }
    }
    return c;
  }

  const SetData& set_;
  Program& prog_;
  std::map<std::pair<const Tree*, std::uint32_t>, Memo> memo_;
  std::uint32_t steps_ = 0;
};

// stack holds just the calls now being followed, so a template called twice in a row is listed
// twice and only a cycle is cut.
void holes_of(const Program& p, std::uint32_t inst, const std::vector<Node>& nodes,
              std::vector<std::string>& out, std::vector<std::uint32_t>& stack) {
  const Instance& in = p.instances[inst];
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kPrint:
        if (in.slots[n.id] != kNoSlot) out.push_back(describe(unpack_escaper(in.slots[n.id])));
        break;
      case Node::Kind::kCall: {
        const std::uint32_t callee = in.slots[n.id];
        // A recursive call adds nothing new: its instance is being described.
        if (std::find(stack.begin(), stack.end(), callee) != stack.end()) break;
        stack.push_back(callee);
        holes_of(p, callee, p.instances[callee].tree->root, out, stack);
        stack.pop_back();
        break;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith:
      case Node::Kind::kRange:
        holes_of(p, inst, n.act->body, out, stack);
        holes_of(p, inst, n.act->else_body, out, stack);
        break;
      case Node::Kind::kText:
        break;
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<const Program>> analyze(std::shared_ptr<const SetData> set,
                                                     std::string_view name) {
  auto prog = std::make_shared<Program>();
  prog->set = std::move(set);
  // set has been moved from, so the analyzer reads through prog->set. On an error the partly
  // filled Program is dropped.
  Analyzer a(*prog->set, *prog);
  if (auto r = a.run(name); !r) return r.error();
  return std::shared_ptr<const Program>(std::move(prog));
}

std::vector<std::string> describe_holes(const Program& p) {
  std::vector<std::string> out;
  // Seeded with the entry's index, so that a call back to the entry is not followed.
  std::vector<std::uint32_t> stack{0};
  if (!p.instances.empty()) holes_of(p, 0, p.instances[0].tree->root, out, stack);
  return out;
}

}  // namespace templating::detail
