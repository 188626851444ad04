#include "cedar/authorizer.hpp"

#include <algorithm>

#include "cedar/ext/functions.hpp"

namespace cedar {
namespace {

[[noreturn, gnu::noinline, gnu::cold]] void type_error(const char* expected, const Value& got) {
  throw EvalError(std::string("type error: expected ") + expected + ", got " + type_name(got));
}

const Value& want(const Value& v, ValueKind k, const char* name) {
  if (v.kind() != k) type_error(name, v);
  return v;
}

const ExtValue& want_ext(const Value& v, ExtKind k, const char* name) {
  if (v.kind() != ValueKind::Ext || v.as_ext().kind() != k) type_error(name, v);
  return v.as_ext();
}

[[noreturn, gnu::noinline, gnu::cold]] void overflow(const char* op, const Value& a, const Value* b) {
  std::string m = std::string("integer overflow while attempting to ") + op + " the value";
  if (b)
    m += "s `" + a.to_string() + "` and `" + b->to_string() + "`";
  else
    m += " `" + a.to_string() + "`";
  throw EvalError(m);
}

// a in b for entity UIDs: equal, or b is an ancestor of a.
bool uid_in(const EntityUID& a, const EntityUID& b, const Entities& es) {
  if (a == b) return true;
  const Entity* e = es.find(a);
  return e && e->ancestors.count(b) != 0;
}

bool set_contains(const SetData& s, const Value& v) {
  return std::binary_search(s.begin(), s.end(), v,
                            [](const Value& x, const Value& y) { return Value::compare(x, y) < 0; });
}

bool like(std::string_view s, const Pattern& p) {
  const auto& pc = p.pieces;
  if (pc.size() == 1) return s == pc[0];
  // First piece anchors the start, last the end; the middle ones match greedily
  // left to right (leftmost match is always optimal for `*` patterns).
  const std::string& first = pc.front();
  const std::string& last = pc.back();
  if (s.size() < first.size() + last.size()) return false;
  if (s.compare(0, first.size(), first) != 0) return false;
  if (s.compare(s.size() - last.size(), last.size(), last) != 0) return false;
  std::size_t pos = first.size();
  std::size_t end = s.size() - last.size();
  for (std::size_t i = 1; i + 1 < pc.size(); ++i) {
    const std::string& piece = pc[i];
    if (piece.empty()) continue;
    std::size_t f = s.substr(0, end).find(piece, pos);
    if (f == std::string_view::npos) return false;
    pos = f + piece.size();
  }
  return true;
}

[[noreturn, gnu::noinline, gnu::cold]] void fail_lookup(const char* what, const Value& obj, const std::string& name) {
  if (obj.kind() == ValueKind::Record)
    throw EvalError(std::string("record does not have the ") + what + " `" + name + "`");
  throw EvalError("`" + obj.as_entity().to_string() + "` does not have the " + what + " `" + name + "`");
}

[[noreturn, gnu::noinline, gnu::cold]] void no_entity(const Value& obj) {
  throw EvalError("entity `" + obj.as_entity().to_string() + "` does not exist");
}

class Evaluator {
 public:
  Evaluator(const Request& r, const Entities& es)
      : req_(r), es_(es), p_(Value::entity(r.principal)), a_(Value::entity(r.action)), r_(Value::entity(r.resource)) {}

  bool truthy(const Expr& e) { return want(eval(e), ValueKind::Bool, "bool").as_bool(); }

  // eval() only dispatches: each kind is handled out of line so that the
  // recursion through nested expressions keeps small stack frames.
  Value eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Bool:
        return Value::boolean(e.b);
      case ExprKind::Long:
        return Value::integer(e.l);
      case ExprKind::String:
        return Value::string(e.str);
      case ExprKind::Entity:
        return Value::entity(e.uid);
      case ExprKind::Var:
        switch (e.var) {
          case Var::Principal:
            return p_;
          case Var::Action:
            return a_;
          case Var::Resource:
            return r_;
          case Var::Context:
            return req_.context;
        }
        break;
      case ExprKind::Slot:
        slot_error();
      case ExprKind::If:
        return truthy(*e.args[0]) ? eval(*e.args[1]) : eval(*e.args[2]);
      case ExprKind::And:
      case ExprKind::Or:
        return Value::boolean(and_or(e));
      case ExprKind::Not:
        return Value::boolean(!truthy(*e.args[0]));
      case ExprKind::Neg:
        return neg(e);
      case ExprKind::IsEmpty:
        return is_empty(e);
      case ExprKind::Eq:
        return Value::boolean(equal(e));
      case ExprKind::NotEq:
        return Value::boolean(!equal(e));
      case ExprKind::Less:
      case ExprKind::LessEq:
      case ExprKind::Greater:
      case ExprKind::GreaterEq:
        return compare(e);
      case ExprKind::In:
        return in(e);
      case ExprKind::Add:
      case ExprKind::Sub:
      case ExprKind::Mul:
        return arith(e);
      case ExprKind::Contains:
        return contains(e);
      case ExprKind::ContainsAll:
      case ExprKind::ContainsAny:
        return contains_all_any(e);
      case ExprKind::HasTag:
      case ExprKind::GetTag:
        return tag(e);
      case ExprKind::GetAttr:
        return get_attr(e);
      case ExprKind::HasAttr:
        return has_attr(e);
      case ExprKind::Like:
        return like_op(e);
      case ExprKind::Is:
        return is_op(e);
      case ExprKind::Set:
        return set_literal(e);
      case ExprKind::Record:
        return record_literal(e);
      case ExprKind::ExtCall:
        return ext_call(e);
    }
    throw EvalError("unsupported expression");
  }

 private:
  [[noreturn, gnu::noinline]] static void slot_error() {
    throw EvalError("template slot in a policy that is not linked");
  }

  // A left-deep chain `a || b || c ...` (or &&) is walked without recursion.
  [[gnu::noinline]] bool and_or(const Expr& e) {
    const ExprKind k = e.kind;
    const bool stop = k == ExprKind::Or;  // the value that ends the chain
    std::vector<const Expr*> rights;
    const Expr* n = &e;
    while (n->kind == k) {
      rights.push_back(n->args[1].get());
      n = n->args[0].get();
    }
    if (truthy(*n) == stop) return stop;
    for (auto it = rights.rbegin(); it != rights.rend(); ++it)
      if (truthy(**it) == stop) return stop;
    return !stop;
  }

  [[gnu::noinline]] Value neg(const Expr& e) {
    Value v = eval(*e.args[0]);
    std::int64_t x = want(v, ValueKind::Long, "long").as_long();
    if (x == INT64_MIN) overflow("negate", v, nullptr);
    return Value::integer(-x);
  }

  [[gnu::noinline]] Value is_empty(const Expr& e) {
    return Value::boolean(want(eval(*e.args[0]), ValueKind::Set, "set").as_set().empty());
  }

  [[gnu::noinline]] bool equal(const Expr& e) { return eval(*e.args[0]) == eval(*e.args[1]); }

  [[gnu::noinline]] Value contains(const Expr& e) {
    Value s = eval(*e.args[0]);
    want(s, ValueKind::Set, "set");
    return Value::boolean(set_contains(s.as_set(), eval(*e.args[1])));
  }

  [[gnu::noinline]] Value contains_all_any(const Expr& e) {
    Value a = eval(*e.args[0]);
    want(a, ValueKind::Set, "set");
    Value b = eval(*e.args[1]);
    want(b, ValueKind::Set, "set");
    const SetData& x = a.as_set();
    if (e.kind == ExprKind::ContainsAll) {
      for (const auto& v : b.as_set())
        if (!set_contains(x, v)) return Value::boolean(false);
      return Value::boolean(true);
    }
    for (const auto& v : b.as_set())
      if (set_contains(x, v)) return Value::boolean(true);
    return Value::boolean(false);
  }

  [[gnu::noinline]] Value tag(const Expr& e) {
    Value ent = eval(*e.args[0]);
    if (ent.kind() != ValueKind::Entity) type_error("(entity of any type)", ent);
    Value tag = eval(*e.args[1]);
    const std::string& t = want(tag, ValueKind::String, "string").as_string();
    const Entity* en = es_.find(ent.as_entity());
    if (e.kind == ExprKind::HasTag) return Value::boolean(en && en->tags.count(t));
    if (!en) no_entity(ent);
    auto it = en->tags.find(t);
    if (it == en->tags.end()) fail_lookup("tag", ent, t);
    return it->second;
  }

  [[gnu::noinline]] Value get_attr(const Expr& e) {
    Value obj = eval(*e.args[0]);
    if (obj.kind() == ValueKind::Record) {
      const RecordData& r = obj.as_record();
      auto it = r.find(e.name);
      if (it == r.end()) fail_lookup("attribute", obj, e.name);
      return it->second;
    }
    if (obj.kind() == ValueKind::Entity) {
      const Entity* en = es_.find(obj.as_entity());
      if (!en) no_entity(obj);
      auto it = en->attrs.find(e.name);
      if (it == en->attrs.end()) fail_lookup("attribute", obj, e.name);
      return it->second;
    }
    type_error("(entity of any type) or record", obj);
  }

  [[gnu::noinline]] Value has_attr(const Expr& e) {
    Value obj = eval(*e.args[0]);
    if (obj.kind() == ValueKind::Record) return Value::boolean(obj.as_record().count(e.name) != 0);
    if (obj.kind() == ValueKind::Entity) {
      const Entity* en = es_.find(obj.as_entity());
      return Value::boolean(en && en->attrs.count(e.name));
    }
    type_error("(entity of any type) or record", obj);
  }

  [[gnu::noinline]] Value like_op(const Expr& e) {
    Value s = eval(*e.args[0]);
    return Value::boolean(like(want(s, ValueKind::String, "string").as_string(), e.pattern));
  }

  [[gnu::noinline]] Value is_op(const Expr& e) {
    Value v = eval(*e.args[0]);
    if (v.kind() != ValueKind::Entity) type_error("(entity of any type)", v);
    return Value::boolean(v.as_entity().type == e.name);
  }

  [[gnu::noinline]] Value set_literal(const Expr& e) {
    SetData elems;
    elems.reserve(e.args.size());
    for (const auto& a : e.args) elems.push_back(eval(*a));
    return Value::set(std::move(elems));
  }

  [[gnu::noinline]] Value record_literal(const Expr& e) {
    RecordData r;
    for (std::size_t i = 0; i < e.args.size(); ++i) r.emplace(e.keys[i], eval(*e.args[i]));
    return Value::record(std::move(r));
  }

  [[gnu::noinline]] Value compare(const Expr& e) {
    Value a = eval(*e.args[0]);
    Value b = eval(*e.args[1]);
    int c;
    if (a.kind() == ValueKind::Long) {
      want(b, ValueKind::Long, "long");
      c = a.as_long() < b.as_long() ? -1 : (a.as_long() > b.as_long() ? 1 : 0);
    } else if (a.kind() == ValueKind::Ext && a.as_ext().kind() == ExtKind::Datetime) {
      c = Value::compare(a, want_value(b, ExtKind::Datetime, "datetime"));
    } else if (a.kind() == ValueKind::Ext && a.as_ext().kind() == ExtKind::Duration) {
      c = Value::compare(a, want_value(b, ExtKind::Duration, "duration"));
    } else {
      type_error("long", a);
    }
    switch (e.kind) {
      case ExprKind::Less:
        return Value::boolean(c < 0);
      case ExprKind::LessEq:
        return Value::boolean(c <= 0);
      case ExprKind::Greater:
        return Value::boolean(c > 0);
      default:
        return Value::boolean(c >= 0);
    }
  }
  static const Value& want_value(const Value& v, ExtKind k, const char* name) {
    want_ext(v, k, name);
    return v;
  }

  [[gnu::noinline]] Value in(const Expr& e) {
    Value a = eval(*e.args[0]);
    if (a.kind() != ValueKind::Entity) type_error("(entity of any type)", a);
    Value b = eval(*e.args[1]);
    if (b.kind() == ValueKind::Entity) return Value::boolean(uid_in(a.as_entity(), b.as_entity(), es_));
    if (b.kind() != ValueKind::Set) type_error("(entity of any type) or set", b);
    const SetData& s = b.as_set();
    for (const auto& v : s)
      if (v.kind() != ValueKind::Entity) type_error("(entity of any type)", v);
    const EntityUID& x = a.as_entity();
    const Entity* en = es_.find(x);
    for (const auto& v : s) {
      const EntityUID& y = v.as_entity();
      if (x == y || (en && en->ancestors.count(y))) return Value::boolean(true);
    }
    return Value::boolean(false);
  }

  // A left-deep chain `a + b - c * d ...` is walked without recursion,
  // evaluating left to right as the nested form would.
  [[gnu::noinline]] Value arith(const Expr& e) {
    auto is_arith = [](ExprKind k) { return k == ExprKind::Add || k == ExprKind::Sub || k == ExprKind::Mul; };
    std::vector<const Expr*> spine;
    const Expr* n = &e;
    while (is_arith(n->kind)) {
      spine.push_back(n);
      n = n->args[0].get();
    }
    Value a = eval(*n);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      want(a, ValueKind::Long, "long");
      Value b = eval(*(*it)->args[1]);
      want(b, ValueKind::Long, "long");
      std::int64_t r;
      switch ((*it)->kind) {
        case ExprKind::Add:
          if (__builtin_add_overflow(a.as_long(), b.as_long(), &r)) overflow("add", a, &b);
          break;
        case ExprKind::Sub:
          if (__builtin_sub_overflow(a.as_long(), b.as_long(), &r)) overflow("subtract", a, &b);
          break;
        default:
          if (__builtin_mul_overflow(a.as_long(), b.as_long(), &r)) overflow("multiply", a, &b);
          break;
      }
      a = Value::integer(r);
    }
    return a;
  }

  [[gnu::noinline]] Value ext_call(const Expr& e) {
    std::vector<Value> args;
    args.reserve(e.args.size());
    for (const auto& a : e.args) args.push_back(eval(*a));
    return ext::call(*e.fn, args);
  }

 public:
  const Request& req_;
  const Entities& es_;
  Value p_, a_, r_;
};

bool scope_matches(const ScopeConstraint& sc, const EntityUID& uid, const Entities& es) {
  switch (sc.op) {
    case ScopeConstraint::Op::Any:
      return true;
    case ScopeConstraint::Op::Eq:
      return !sc.entities.empty() && uid == *sc.entities[0];
    case ScopeConstraint::Op::In:
      for (const auto& t : sc.entities)
        if (uid_in(uid, *t, es)) return true;
      return false;
    case ScopeConstraint::Op::Is:
      return uid.type == sc.type;
    case ScopeConstraint::Op::IsIn:
      return uid.type == sc.type && !sc.entities.empty() && uid_in(uid, *sc.entities[0], es);
  }
  return false;
}

bool applies(const Policy& p, Evaluator& ev, const Request& req, const Entities& es) {
  if (!scope_matches(p.principal, *req.principal, es) || !scope_matches(p.action, *req.action, es) ||
      !scope_matches(p.resource, *req.resource, es))
    return false;
  for (const auto& c : p.conditions) {
    bool v = ev.truthy(*c.expr);
    if (v != c.is_when) return false;
  }
  return true;
}

}  // namespace

Value call_extension(std::string_view name, const std::vector<Value>& args) {
  if (const ext::Function* f = ext::find(name)) return ext::call(*f, args);
  throw EvalError("unknown extension function `" + std::string(name) + "`");
}

Value evaluate(const Expr& e, const Request& req, const Entities& entities) {
  Evaluator ev(req, entities);
  return ev.eval(e);
}

bool policy_applies(const Policy& p, const Request& req, const Entities& entities) {
  Evaluator ev(req, entities);
  return applies(p, ev, req, entities);
}

bool PolicySet::add(std::string id, Policy p, std::string& err) {
  if (p.is_template()) {
    err = "a template cannot be added as a static policy";
    return false;
  }
  if (by_id_.count(id)) {
    err = "duplicate template or policy id `" + id + "`";
    return false;
  }
  auto idx = static_cast<std::uint32_t>(policies_.size());
  by_id_.emplace(id, idx);
  auto concrete = [](const ScopeConstraint& sc) {
    return (sc.op == ScopeConstraint::Op::Eq || sc.op == ScopeConstraint::Op::In ||
            sc.op == ScopeConstraint::Op::IsIn) &&
           !sc.slot && !sc.entities.empty();
  };
  if (concrete(p.principal)) {
    by_principal_[*p.principal.entities[0]].push_back(idx);
  } else if (concrete(p.resource)) {
    by_resource_[*p.resource.entities[0]].push_back(idx);
  } else if (concrete(p.action)) {
    for (const auto& a : p.action.entities) {
      auto& v = by_action_[*a];
      if (v.empty() || v.back() != idx) v.push_back(idx);
    }
  } else {
    unindexed_.push_back(idx);
  }
  policies_.push_back(PolicyEntry{std::move(id), std::move(p)});
  return true;
}

const PolicyEntry* PolicySet::find(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &policies_[it->second];
}

void PolicySet::candidates(const Request& req, const Entities& es, std::vector<std::uint32_t>& out) const {
  out.assign(unindexed_.begin(), unindexed_.end());
  auto gather = [&](const std::unordered_map<EntityUID, std::vector<std::uint32_t>, EntityUIDHash>& index,
                    const EntityUID& uid) {
    if (index.empty()) return;
    auto add = [&](const EntityUID& k) {
      auto it = index.find(k);
      if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(uid);
    if (const Entity* e = es.find(uid))
      for (const auto& a : e->ancestors)
        if (!(a == uid)) add(a);
  };
  gather(by_principal_, *req.principal);
  gather(by_resource_, *req.resource);
  gather(by_action_, *req.action);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::string PolicyError::display(const PolicySet& ps) const {
  return "error while evaluating policy `" + ps.policies()[policy].id + "`: " + message;
}

Response is_authorized(const PolicySet& ps, const Request& req, const Entities& entities) {
  Response resp;
  std::vector<std::uint32_t> cands;
  ps.candidates(req, entities, cands);
  Evaluator ev(req, entities);
  std::vector<std::uint32_t> permits, forbids;
  for (std::uint32_t i : cands) {
    const Policy& p = ps.policies()[i].policy;
    try {
      if (applies(p, ev, req, entities)) (p.effect == Effect::Forbid ? forbids : permits).push_back(i);
    } catch (const EvalError& e) {
      resp.errors.push_back(PolicyError{i, e.what()});
    }
  }
  if (!forbids.empty()) {
    resp.allow = false;
    resp.reason = std::move(forbids);
  } else if (!permits.empty()) {
    resp.allow = true;
    resp.reason = std::move(permits);
  }
  return resp;
}

}  // namespace cedar
