// The executor. Values are passed as Refs: a pointer into the data or the parse
// tree when one exists, a small owned value (a boolean, a length) otherwise, so
// evaluating an action copies no strings. Each block (a template, a branch, a
// loop body) runs as a Job; text and prints append to the output, a slice at a
// time, and pause the chain once the output has reached the flush mark.
#include "templating/exec.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "templating/escape.h"
#include "templating/job.h"

namespace templating::detail {
namespace {

const Value kMissing;

class Ref {
 public:
  Ref() : p_(&kMissing) {}
  explicit Ref(const Value& v) : p_(&v) {}
  static Ref owned(Value v) {
    Ref r;
    r.p_ = nullptr;
    r.tmp_ = std::move(v);
    return r;
  }
  const Value& get() const { return p_ != nullptr ? *p_ : tmp_; }

 private:
  const Value* p_;
  Value tmp_;
};

// A failure inside an action: its message is the reason, to which the
// executor adds where it happened.
base::Error fault(std::string reason) {
  return base::make_error(base::Errc::kInvalidInput, "templating.exec", std::move(reason));
}

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// Template text is appended in pieces of this size when output is paced.
constexpr std::size_t kTextSlice = 8192;

class Exec {
 public:
  Exec(const Program& prog, std::string& out, std::size_t flush_at)
      : prog_(prog),
        out_(out),
        flush_at_(flush_at),
        text_slice_(flush_at == kUnbounded ? kUnbounded : kTextSlice),
        value_slice_(flush_at == kUnbounded ? kUnbounded : EscapedValue::kSlice) {}

  Job run_instance(std::uint32_t index, const Value& dot) {
    ++depth_;
    const std::size_t saved_frame = frame_;
    frame_ = vars_.size();
    vars_.emplace_back(dot);  // $ (built in place: g++ 14 flags a moved temporary here)
    const Instance& inst = prog_.instances[index];
    const bool ok = co_await run_list(inst, inst.tree->root, dot);
    vars_.resize(frame_);
    frame_ = saved_frame;
    --depth_;
    co_return ok;
  }

  // The paused frame, where drive() goes on.
  Job::Handle resume_at;
  // Why the last Job that returned false failed.
  base::Error error;

 private:
  // Records the failure of an action, naming where it happened; returns false
  // for the Job to end with.
  bool fault_at(const Tree& t, const Node& n, const std::string& reason) {
    error = t.file->action_error_at(base::Errc::kInvalidInput, "templating.exec", n.offset, n.end,
                                    t.name, reason);
    return false;
  }

  bool must_pause() const { return out_.size() >= flush_at_; }

  // Text, prints and assignments run here; blocks and calls are awaited.
  Job run_list(const Instance& inst, const std::vector<Node>& nodes, const Value& dot) {
    const Tree& t = *inst.tree;
    const std::size_t scope = vars_.size();
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::kText: {
          std::string_view text = n.str();
          while (true) {
            const std::size_t k = std::min(text.size(), text_slice_);
            out_.append(text.substr(0, k));
            text.remove_prefix(k);
            if (must_pause()) co_await Pause{&resume_at};
            if (text.empty()) break;
          }
          break;
        }
        case Node::Kind::kPrint: {
          auto v = eval(n.act->pipe.expr, dot);
          if (!v) co_return fault_at(t, n, v.error().message);
          Ref& r = *v;
          if (n.act->pipe.assign) {
            vars_[frame_ + n.act->pipe.assign_slot] = std::move(r);
            break;
          }
          if (n.act->pipe.decl_count > 0) {
            vars_.push_back(std::move(r));
            break;
          }
          const Value& val = r.get();
          if (val.kind() == Value::Kind::kList || val.kind() == Value::Kind::kMap) {
            co_return fault_at(t, n, "cannot print " + std::string(Value::kind_name(val.kind())));
          }
          // Prints never nest, so one EscapedValue, kept outside the frame, serves all.
          printed_.emplace(unpack_escaper(inst.slots[n.id]), val, value_slice_);
          while (true) {
            printed_->next(out_, scratch_);
            if (must_pause()) co_await Pause{&resume_at};
            if (printed_->done()) break;
          }
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          const std::size_t block_scope = vars_.size();
          auto v = eval(n.act->pipe.expr, dot);
          if (!v) co_return fault_at(t, n, v.error().message);
          // The condition's value outlives the branch that uses it as dot.
          const Ref cond = std::move(*v);
          if (n.act->pipe.assign) vars_[frame_ + n.act->pipe.assign_slot] = cond;
          if (n.act->pipe.decl_count > 0) vars_.push_back(cond);
          bool ok;
          if (cond.get().truth()) {
            ok = co_await run_list(inst, n.act->body,
                                   n.kind == Node::Kind::kWith ? cond.get() : dot);
          } else {
            ok = co_await run_list(inst, n.act->else_body, dot);
          }
          if (!ok) co_return false;
          vars_.resize(block_scope);
          break;
        }
        case Node::Kind::kRange: {
          const bool ok = co_await run_range(inst, n, dot);
          if (!ok) co_return false;
          break;
        }
        case Node::Kind::kCall: {
          Ref data;
          if (n.act->has_pipe) {
            auto v = eval(n.act->pipe.expr, dot);
            if (!v) co_return fault_at(t, n, v.error().message);
            data = std::move(*v);
          }
          // Recursion is allowed, but bounded so a template calling itself
          // forever fails instead of exhausting memory.
          if (depth_ > prog_.set->max_call_depth) {
            co_return fault_at(t, n,
                               "templates nested deeper than " +
                                   std::to_string(prog_.set->max_call_depth) + " calls");
          }
          const bool ok = co_await run_instance(inst.slots[n.id], data.get());
          if (!ok) co_return false;
          break;
        }
      }
    }
    vars_.resize(scope);
    co_return true;
  }

  Job run_range(const Instance& inst, const Node& n, const Value& dot) {
    const Tree& t = *inst.tree;
    auto v = eval(n.act->pipe.expr, dot);
    if (!v) co_return fault_at(t, n, v.error().message);
    const Ref over = std::move(*v);
    const Value& seq = over.get();
    const std::size_t scope = vars_.size();
    const std::size_t first = vars_.size();
    for (std::uint8_t i = 0; i < n.act->pipe.decl_count; ++i) vars_.emplace_back();
    // One variable takes the element; two take the index (or key) and the element.
    const auto bind = [&](Ref key, const Value& elem) {
      if (n.act->pipe.decl_count == 1) vars_[first] = Ref(elem);
      if (n.act->pipe.decl_count == 2) {
        vars_[first] = std::move(key);
        vars_[first + 1] = Ref(elem);
      }
    };
    bool r = true;
    bool ran = false;
    switch (seq.kind()) {
      case Value::Kind::kList: {
        const auto& list = seq.as_list();
        for (std::size_t i = 0; i < list.size() && r; ++i) {
          bind(Ref::owned(Value(static_cast<std::int64_t>(i))), list[i]);
          r = co_await run_list(inst, n.act->body, list[i]);
          ran = true;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [key, elem] : seq.as_map()) {
          if (!r) break;
          bind(n.act->pipe.decl_count == 2 ? Ref::owned(Value(key)) : Ref(), elem);
          r = co_await run_list(inst, n.act->body, elem);
          ran = true;
        }
        break;
      case Value::Kind::kMissing:
        break;
      default:
        vars_.resize(scope);
        co_return fault_at(t, n, "cannot range over " + std::string(Value::kind_name(seq.kind())));
    }
    if (r && !ran) r = co_await run_list(inst, n.act->else_body, dot);
    vars_.resize(scope);
    co_return r;
  }

  base::Result<Ref> eval(const Expr& e, const Value& dot) {
    Ref base;
    switch (e.kind) {
      case Expr::Kind::kDot:
        base = Ref(dot);
        break;
      case Expr::Kind::kVar:
        base = vars_[frame_ + e.var_slot];
        break;
      case Expr::Kind::kLiteral:
        base = Ref(e.literal);
        break;
      case Expr::Kind::kParen: {
        auto inner = eval(e.args[0], dot);
        if (!inner) return inner;
        base = std::move(*inner);
        break;
      }
      case Expr::Kind::kCall:
        return call(e, dot);
    }
    for (const std::string& field : e.fields) {
      const Value& v = base.get();
      if (v.is_missing()) return Ref();  // a missing value has missing fields
      if (v.kind() != Value::Kind::kMap) {
        return fault("cannot read field " + field + " of " +
                     std::string(Value::kind_name(v.kind())));
      }
      const Value* f = v.find(field);
      base = f != nullptr ? Ref(*f) : Ref();
    }
    return base;
  }

  static base::Result<bool> equal(const Value& a, const Value& b) {
    if (a.is_missing() || b.is_missing()) return a.is_missing() && b.is_missing();
    const auto scalar = [](Value::Kind k) {
      return k == Value::Kind::kBool || k == Value::Kind::kInt || k == Value::Kind::kString;
    };
    if (!scalar(a.kind()) || !scalar(b.kind())) {
      return fault("cannot compare " +
                   std::string(Value::kind_name(scalar(a.kind()) ? b.kind() : a.kind())));
    }
    if (a.kind() != b.kind()) {
      return fault("cannot compare " + std::string(Value::kind_name(a.kind())) + " with " +
                   std::string(Value::kind_name(b.kind())));
    }
    return a == b;
  }

  base::Result<Ref> call(const Expr& e, const Value& dot) {
    switch (e.func) {
      case Func::kNot: {
        auto v = eval(e.args[0], dot);
        if (!v) return v;
        return Ref::owned(Value(!v->get().truth()));
      }
      case Func::kAnd:
      case Func::kOr: {
        // Evaluation stops at the first argument that decides the result,
        // which is returned as it is.
        const bool want = e.func == Func::kOr;
        base::Result<Ref> last = Ref();
        for (const Expr& a : e.args) {
          last = eval(a, dot);
          if (!last) return last;
          if (last->get().truth() == want) return last;
        }
        return last;
      }
      case Func::kEq:
      case Func::kNe: {
        auto first = eval(e.args[0], dot);
        if (!first) return first;
        bool any = false;
        for (std::size_t i = 1; i < e.args.size() && !any; ++i) {
          auto other = eval(e.args[i], dot);
          if (!other) return other;
          auto eq = equal(first->get(), other->get());
          if (!eq) return eq.error();
          any = *eq;
        }
        return Ref::owned(Value(e.func == Func::kEq ? any : !any));
      }
      case Func::kLen: {
        auto v = eval(e.args[0], dot);
        if (!v) return v;
        const Value& x = v->get();
        std::size_t n = 0;
        switch (x.kind()) {
          case Value::Kind::kString:
            n = x.as_string().size();
            break;
          case Value::Kind::kList:
            n = x.as_list().size();
            break;
          case Value::Kind::kMap:
            n = x.as_map().size();
            break;
          case Value::Kind::kMissing:
            break;
          default:
            return fault("len of " + std::string(Value::kind_name(x.kind())));
        }
        return Ref::owned(Value(static_cast<std::int64_t>(n)));
      }
    }
    return Ref();
  }

  const Program& prog_;
  std::string& out_;
  const std::size_t flush_at_;
  const std::size_t text_slice_;
  const std::size_t value_slice_;
  std::optional<EscapedValue> printed_;
  std::string scratch_;
  std::vector<Ref> vars_;
  std::size_t frame_ = 0;
  std::uint32_t depth_ = 0;
};

}  // namespace

base::Result<void> run(const Program& prog, const Value& data, std::string& out) {
  Exec e(prog, out, kUnbounded);
  Job root = e.run_instance(0, data);
  root.handle().resume();  // never pauses: there is no flush mark
  if (!root.take()) return std::move(e.error);
  return {};
}

class Run {
  static constexpr std::size_t kReserve = 16384;

 public:
  Run(std::shared_ptr<const Program> prog, const Value& data, std::size_t flush_at)
      : prog_(std::move(prog)), exec_(*prog_, out_, flush_at), root_(exec_.run_instance(0, data)) {
    exec_.resume_at = root_.handle();
    // One allocation for the output of a usual page, rather than a string
    // that grows by doubling.
    out_.reserve(std::min(flush_at, kReserve));
  }

  bool step() {
    if (root_.done()) return true;
    if (!drive(&exec_.resume_at)) return false;
    if (!root_.take()) result_ = std::move(exec_.error);
    return true;
  }

  std::string& output() { return out_; }
  const base::Result<void>& outcome() const { return result_; }

 private:
  std::shared_ptr<const Program> prog_;
  std::string out_;
  Exec exec_;
  Job root_;
  base::Result<void> result_;
};

void RunDeleter::operator()(Run* r) const noexcept {
  delete r;
}

RunPtr start_run(std::shared_ptr<const Program> prog, const Value& data, std::size_t flush_at) {
  return RunPtr(new Run(std::move(prog), data, flush_at));
}

}  // namespace templating::detail

namespace templating {

// Here rather than in template_set.cc: only this file sees the whole Run.
bool Execution::step() {
  return run_->step();
}

std::string& Execution::output() {
  return run_->output();
}

const base::Result<void>& Execution::result() const {
  return run_->outcome();
}

}  // namespace templating
