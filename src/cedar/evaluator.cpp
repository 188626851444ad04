/*
 * Turns expression trees into nodes that carry a pointer to the function that evaluates them, and
 * runs those nodes against a request and an entity store. Compiler builds the nodes bottom-up into
 * a vector owned by the CompiledExpr, replacing literal-only subtrees by their values. Evaluation
 * goes from node to node through ev, which hands back a reference to a lasting value or to the
 * caller's temporary. Failures travel as EvalError exceptions. CompiledPolicy tests its three
 * scope constraints first and then its conditions, while the EvalContext carries the variables and
 * caches the request's own entities.
 */
#include "cedar/evaluator.hpp"

#include <algorithm>

#include "cedar/ext/functions.hpp"

namespace cedar {
namespace {

// Kept out of line and marked cold so that building the message adds no code to the evaluation
// paths. Being noreturn, it can also end a function that returns a value.
[[noreturn, gnu::noinline, gnu::cold]] void type_error(const char* expected, const Value& got) {
  throw EvalError(std::string("type error: expected ") + expected + ", got " + type_name(got));
}

// Hands back the reference it was given, so a check can be chained straight into as_bool() or
// as_long() without a copy.
const Value& want(const Value& v, ValueKind k, const char* name) {
  if (v.kind() != k) type_error(name, v);
  return v;
}

// The value's kind is tested before as_ext() is called, since the inner kind exists just for Ext
// values.
const ExtValue& want_ext(const Value& v, ExtKind k, const char* name) {
  if (v.kind() != ValueKind::Ext || v.as_ext().kind() != k) type_error(name, v);
  return v.as_ext();
}

// A null b means a unary operation. With b the text goes on from "the value" to "the values `x`
// and `y`", without it to "the value `x`".
[[noreturn, gnu::noinline, gnu::cold]] void overflow(const char* op, const Value& a, const Value* b) {
  std::string m = std::string("integer overflow while attempting to ") + op + " the value";
  if (b)
    m += "s `" + a.to_string() + "` and `" + b->to_string() + "`";
  else
    m += " `" + a.to_string() + "`";
  throw EvalError(m);
}

// Binary search, so s must be sorted by this same Value::compare. f_set gathers elements in source
// order and relies on Value::set to order them.
bool set_contains(const SetData& s, const Value& v) {
  return std::binary_search(s.begin(), s.end(), v,
                            [](const Value& x, const Value& y) { return Value::compare(x, y) < 0; });
}

// The pattern is held as the literal pieces between its wildcards, and there must be at least one.
// For pieces a, b, c and the string "axbbc", the ends match, the middle search covers positions 1
// to 3 and finds b at 2, so the result is true.
bool like(std::string_view s, const Pattern& p) {
  const auto& pc = p.pieces;
  // A single piece means there is no wildcard, so the whole string must be equal.
  if (pc.size() == 1) return s == pc[0];
  // First piece anchors the start, last the end; the middle ones match greedily
  // left to right (leftmost match is always optimal for `*` patterns).
  const std::string& first = pc.front();
  const std::string& last = pc.back();
  // Stops the prefix and suffix from sharing characters: pieces "ab" and "ba" would otherwise both
  // match "aba". It also keeps the subtractions of last.size() below from wrapping.
  if (s.size() < first.size() + last.size()) return false;
  if (s.compare(0, first.size(), first) != 0) return false;
  if (s.compare(s.size() - last.size(), last.size(), last) != 0) return false;
  std::size_t pos = first.size();
  std::size_t end = s.size() - last.size();
  for (std::size_t i = 1; i + 1 < pc.size(); ++i) {
    const std::string& piece = pc[i];
    // An empty middle piece matches without consuming anything.
    if (piece.empty()) continue;
    // Cutting the view at end keeps a middle piece from using characters of the suffix. The cut
    // starts at 0, so f is still an index into s.
    std::size_t f = s.substr(0, end).find(piece, pos);
    if (f == std::string_view::npos) return false;
    // The next piece must start after this one, so pieces cannot overlap.
    pos = f + piece.size();
  }
  return true;
}

// r.find(name): a record of a few members is scanned, comparing lengths
// first, which beats the tree's string comparisons.
RecordData::const_iterator find_member(const RecordData& r, const std::string& name) {
  // Above 8 members the container's own lookup is used. Both ways return r.end() for a missing
  // name, which callers compare with.
  if (r.size() > 8) return r.find(name);
  const std::size_t n = name.size();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->first.size() == n && std::char_traits<char>::compare(it->first.data(), name.data(), n) == 0) return it;
  return r.end();
}

// obj must be a Record or an Entity, as whatever is not a Record is read with as_entity().
[[noreturn, gnu::noinline, gnu::cold]] void fail_lookup(const char* what, const Value& obj, const std::string& name) {
  if (obj.kind() == ValueKind::Record)
    throw EvalError(std::string("record does not have the ") + what + " `" + name + "`");
  throw EvalError("`" + obj.as_entity().to_string() + "` does not have the " + what + " `" + name + "`");
}

[[noreturn, gnu::noinline, gnu::cold]] void no_entity(const Value& obj) {
  throw EvalError("entity `" + obj.as_entity().to_string() + "` does not exist");
}

}  // namespace

namespace detail {

// Evaluates a node. The result is either a value that outlives the call (a
// constant, a request variable, an attribute in the store or in such a value)
// or tmp, which the caller provides.
using Fn = const Value& (*)(const Node& n, EvalContext& cx, Value& tmp);

// Which fields count depends on fn. The child pointers do not own: the nodes belong to the vector
// in CompiledExpr, which holds them by unique_ptr, so their addresses survive its growth and its
// moves.
struct Node {
  Fn fn = nullptr;
  Var var = Var::Principal;            // Var
  const ext::Function* ext = nullptr;  // ExtCall: its entry in the extension table
  // The first operand: the condition of an if, the base of an attribute path, the left end of an
  // arithmetic chain. For an if, b is the then branch and c the else branch.
  const Node* a = nullptr;
  const Node* b = nullptr;
  const Node* c = nullptr;
  std::vector<const Node*> kids;   // And/Or operands; arithmetic right operands; Set, Record, ExtCall args
  // ops[i] combines the running result with kids[i], so the two vectors have equal length.
  std::vector<ExprKind> ops;       // arithmetic: the operator of each step
  std::vector<std::string> names;  // attribute path; Record keys
  std::string name;                // HasAttr attribute, Is type, ExtCall name as written
  Pattern pattern;                 // Like
  Value k;                         // constant
};

}  // namespace detail

namespace {

using detail::Node;

const Value kTrue = Value::boolean(true);
const Value kFalse = Value::boolean(false);
// Refers to one of two shared constants, which is why the Boolean operators can leave tmp unused.
const Value& boolean(bool b) { return b ? kTrue : kFalse; }

// The result may be tmp itself, so tmp must live, unchanged, for as long as the result is read.
const Value& ev(const Node* n, EvalContext& cx, Value& tmp) { return n->fn(*n, cx, tmp); }

// The bool is copied out before t dies, so no reference escapes.
bool truth(const Node* n, EvalContext& cx) {
  Value t;
  return want(ev(n, cx, t), ValueKind::Bool, "bool").as_bool();
}

const Value& f_const(const Node& n, EvalContext&, Value&) { return n.k; }
const Value& f_var(const Node& n, EvalContext& cx, Value&) { return cx.var(n.var); }

// Throws on evaluation, not on compilation: a slot in a branch that is not taken raises nothing.
[[noreturn, gnu::noinline]] const Value& f_slot(const Node&, EvalContext&, Value&) {
  throw EvalError("template slot in a policy that is not linked");
}

// The entity of v, evaluated by node src: the request's own are looked up once.
const Entity* entity_of(const Node* src, const Value& v, EvalContext& cx) {
  // v must be the value src produced, because the shortcut ignores v and uses the cached entity of
  // the variable. Context is left out as it has no slot in that cache. A null src means an
  // ordinary lookup by UID.
  if (src && src->fn == f_var && src->var != Var::Context) return cx.request_entity(src->var);
  return cx.entities().find(v.as_entity());
}

// The branch not chosen is not evaluated, so its errors do not surface. The chosen one writes into
// the caller's tmp, which lets its result be returned as it is.
const Value& f_if(const Node& n, EvalContext& cx, Value& tmp) { return ev(truth(n.a, cx) ? n.b : n.c, cx, tmp); }

// Stops at the first false operand, so errors and wrong types further right are not met: `false &&
// 1` is false, while `true && 1` is a type error.
const Value& f_and(const Node& n, EvalContext& cx, Value&) {
  for (const Node* k : n.kids)
    if (!truth(k, cx)) return kFalse;
  return kTrue;
}

const Value& f_or(const Node& n, EvalContext& cx, Value&) {
  for (const Node* k : n.kids)
    if (truth(k, cx)) return kTrue;
  return kFalse;
}

const Value& f_not(const Node& n, EvalContext& cx, Value&) { return boolean(!truth(n.a, cx)); }

const Value& f_neg(const Node& n, EvalContext& cx, Value& tmp) {
  Value t;
  const Value& v = ev(n.a, cx, t);
  std::int64_t x = want(v, ValueKind::Long, "long").as_long();
  // INT64_MIN has no positive counterpart in 64 bits, so -x would overflow.
  if (x == INT64_MIN) overflow("negate", v, nullptr);
  tmp = Value::integer(-x);
  return tmp;
}

const Value& f_is_empty(const Node& n, EvalContext& cx, Value&) {
  Value t;
  return boolean(want(ev(n.a, cx, t), ValueKind::Set, "set").as_set().empty());
}

bool equal(const Node& n, EvalContext& cx) {
  // Two temporaries, because both results are in use at the same time. No kinds are checked here,
  // so this function raises no type error of its own.
  Value t1, t2;
  const Value& x = ev(n.a, cx, t1);
  const Value& y = ev(n.b, cx, t2);
  return x == y;
}
const Value& f_eq(const Node& n, EvalContext& cx, Value&) { return boolean(equal(n, cx)); }
const Value& f_neq(const Node& n, EvalContext& cx, Value&) { return boolean(!equal(n, cx)); }

const Value& want_value(const Value& v, ExtKind k, const char* name) {
  want_ext(v, k, name);
  return v;
}

// -1, 0 or 1 for a < b, a == b, a > b: Longs, datetimes or durations.
int order(const Node& n, EvalContext& cx) {
  Value t1, t2;
  const Value& a = ev(n.a, cx, t1);
  const Value& b = ev(n.b, cx, t2);
  // Both operands are evaluated by now, and the left one's kind decides what the right one must
  // be. A Long against a datetime therefore fails with "expected long".
  if (a.kind() == ValueKind::Long) {
    want(b, ValueKind::Long, "long");
    return a.as_long() < b.as_long() ? -1 : (a.as_long() > b.as_long() ? 1 : 0);
  }
  if (a.kind() == ValueKind::Ext && a.as_ext().kind() == ExtKind::Datetime)
    return Value::compare(a, want_value(b, ExtKind::Datetime, "datetime"));
  if (a.kind() == ValueKind::Ext && a.as_ext().kind() == ExtKind::Duration)
    return Value::compare(a, want_value(b, ExtKind::Duration, "duration"));
  type_error("long", a);
}
const Value& f_less(const Node& n, EvalContext& cx, Value&) { return boolean(order(n, cx) < 0); }
const Value& f_less_eq(const Node& n, EvalContext& cx, Value&) { return boolean(order(n, cx) <= 0); }
const Value& f_greater(const Node& n, EvalContext& cx, Value&) { return boolean(order(n, cx) > 0); }
const Value& f_greater_eq(const Node& n, EvalContext& cx, Value&) { return boolean(order(n, cx) >= 0); }

const Value& f_in(const Node& n, EvalContext& cx, Value&) {
  Value t1, t2;
  const Value& a = ev(n.a, cx, t1);
  // Checked before the right operand is evaluated, so a wrong left operand is the error reported
  // when both are bad.
  if (a.kind() != ValueKind::Entity) type_error("(entity of any type)", a);
  const Value& b = ev(n.b, cx, t2);
  const EntityUID& x = a.as_entity();
  if (b.kind() == ValueKind::Entity) {
    const EntityUID& y = b.as_entity();
    // An entity is in itself, even when the store does not hold it. Beyond that, an entity missing
    // from the store has no ancestors and the answer is false.
    if (x == y) return kTrue;
    const Entity* en = entity_of(n.a, a, cx);
    return boolean(en && en->ancestors.count(y) != 0);
  }
  if (b.kind() != ValueKind::Set) type_error("(entity of any type) or set", b);
  const SetData& s = b.as_set();
  // The whole set is checked before matching starts, so an element that is not an entity is an
  // error even when an earlier element would have matched.
  for (const auto& v : s)
    if (v.kind() != ValueKind::Entity) type_error("(entity of any type)", v);
  const Entity* en = entity_of(n.a, a, cx);
  for (const auto& v : s) {
    const EntityUID& y = v.as_entity();
    if (x == y || (en && en->ancestors.count(y))) return kTrue;
  }
  return kFalse;
}

// A chain `a + b - c * d ...`, left to right as the nested form would go.
const Value& f_arith(const Node& n, EvalContext& cx, Value& tmp) {
  Value t;
  // acc points at the running result. For `7 - 2 + 1` it reads 7, then 5, then 6, the last two in
  // tmp. The compiler gives a chain at least one step, so the returned reference is to tmp and not
  // to the local t.
  const Value* acc = &ev(n.a, cx, t);
  for (std::size_t i = 0; i < n.kids.size(); ++i) {
    want(*acc, ValueKind::Long, "long");
    Value bt;
    const Value& b = ev(n.kids[i], cx, bt);
    want(b, ValueKind::Long, "long");
    std::int64_t r;
    switch (n.ops[i]) {
      case ExprKind::Add:
        // The builtin returns true when the exact result does not fit in r. The operands are still
        // intact then, so the message can show them.
        if (__builtin_add_overflow(acc->as_long(), b.as_long(), &r)) overflow("add", *acc, &b);
        break;
      case ExprKind::Sub:
        if (__builtin_sub_overflow(acc->as_long(), b.as_long(), &r)) overflow("subtract", *acc, &b);
        break;
      // This is Mul: Compiler::arith puts no other kinds than Add, Sub and Mul into ops.
      default:
        if (__builtin_mul_overflow(acc->as_long(), b.as_long(), &r)) overflow("multiply", *acc, &b);
        break;
    }
    // From the second step on acc is tmp itself, so the result is computed into r before tmp is
    // overwritten.
    tmp = Value::integer(r);
    acc = &tmp;
  }
  return *acc;
}

const Value& f_contains(const Node& n, EvalContext& cx, Value&) {
  Value t1, t2;
  const Value& s = ev(n.a, cx, t1);
  want(s, ValueKind::Set, "set");
  return boolean(set_contains(s.as_set(), ev(n.b, cx, t2)));
}

template <bool All>
const Value& f_contains_all_any(const Node& n, EvalContext& cx, Value&) {
  Value t1, t2;
  const Value& a = ev(n.a, cx, t1);
  want(a, ValueKind::Set, "set");
  const Value& b = ev(n.b, cx, t2);
  want(b, ValueKind::Set, "set");
  const SetData& x = a.as_set();
  // With All, the first element of b missing from a settles the answer as false; without it, the
  // first one found settles it as true. An empty b thus gives true for All and false otherwise.
  for (const auto& v : b.as_set())
    if (set_contains(x, v) != All) return boolean(!All);
  return boolean(All);
}

template <bool Has>
const Value& f_tag(const Node& n, EvalContext& cx, Value&) {
  Value t1, t2;
  const Value& ent = ev(n.a, cx, t1);
  if (ent.kind() != ValueKind::Entity) type_error("(entity of any type)", ent);
  const Value& tag = ev(n.b, cx, t2);
  const std::string& t = want(tag, ValueKind::String, "string").as_string();
  const Entity* en = entity_of(n.a, ent, cx);
  // Asking for a tag on an entity that is not in the store gives false, whereas reading one is an
  // error.
  if (Has) return boolean(en && find_member(en->tags, t) != en->tags.end());
  if (!en) no_entity(ent);
  auto it = find_member(en->tags, t);
  if (it == en->tags.end()) fail_lookup("tag", ent, t);
  // Refers into the store, so it outlives the two temporaries.
  return it->second;
}

// obj.name; src is the node that evaluated obj, when known.
const Value& attr_step(const Value& obj, const std::string& name, const Node* src, EvalContext& cx) {
  if (obj.kind() == ValueKind::Record) {
    const RecordData& r = obj.as_record();
    auto it = find_member(r, name);
    if (it == r.end()) fail_lookup("attribute", obj, name);
    // Lies inside obj's record, so it lives no longer than obj's data does; f_attr keeps track of
    // this.
    return it->second;
  }
  if (obj.kind() == ValueKind::Entity) {
    const Entity* en = entity_of(src, obj, cx);
    if (!en) no_entity(obj);
    // Goes through attributes() because the entity's attributes may still be waiting for
    // conversion.
    const RecordData& attrs = en->attributes();
    auto it = find_member(attrs, name);
    if (it == attrs.end()) fail_lookup("attribute", obj, name);
    return it->second;
  }
  type_error("(entity of any type) or record", obj);
}

// A path `e.a.b.c`, walked without recursion.
const Value& f_attr(const Node& n, EvalContext& cx, Value& tmp) {
  Value t;
  const Value* cur = &ev(n.a, cx, t);
  // Whether cur lies in t, which dies with this call; attributes of entities
  // live in the store.
  bool in_t = cur == &t;
  const Node* src = n.a;
  for (const auto& name : n.names) {
    // Read before cur moves on. Stepping from an entity leads into the store, so from then on
    // nothing depends on t; stepping from a record stays wherever that record is.
    const bool entity = cur->kind() == ValueKind::Entity;
    cur = &attr_step(*cur, name, src, cx);
    if (entity) in_t = false;
    // src describes the base value alone. An entity met later in the path has to be looked up by
    // its own UID.
    src = nullptr;
  }
  if (!in_t) return *cur;
  // For `{a: {b: 1}}.a.b` the record may have been built in t, so the 1 is copied out before t is
  // destroyed. For `principal.a.b` the reference is returned without a copy.
  tmp = *cur;
  return tmp;
}

const Value& f_has_attr(const Node& n, EvalContext& cx, Value&) {
  Value t;
  const Value& obj = ev(n.a, cx, t);
  if (obj.kind() == ValueKind::Record) {
    const RecordData& r = obj.as_record();
    return boolean(find_member(r, n.name) != r.end());
  }
  if (obj.kind() == ValueKind::Entity) {
    const Entity* en = entity_of(n.a, obj, cx);
    // A missing entity has no attributes, so the answer is false here, where attr_step would
    // throw.
    if (!en) return kFalse;
    const RecordData& attrs = en->attributes();
    return boolean(find_member(attrs, n.name) != attrs.end());
  }
  type_error("(entity of any type) or record", obj);
}

const Value& f_like(const Node& n, EvalContext& cx, Value&) {
  Value t;
  return boolean(like(want(ev(n.a, cx, t), ValueKind::String, "string").as_string(), n.pattern));
}

const Value& f_is(const Node& n, EvalContext& cx, Value&) {
  Value t;
  const Value& v = ev(n.a, cx, t);
  if (v.kind() != ValueKind::Entity) type_error("(entity of any type)", v);
  // Compares the type name in the UID alone, so the entity need not be in the store.
  return boolean(v.as_entity().type == n.name);
}

const Value& f_set(const Node& n, EvalContext& cx, Value& tmp) {
  SetData elems;
  elems.reserve(n.kids.size());
  for (const Node* k : n.kids) {
    Value t;
    // Copies the element, as t ends with this iteration.
    elems.push_back(ev(k, cx, t));
  }
  tmp = Value::set(std::move(elems));
  return tmp;
}

const Value& f_record(const Node& n, EvalContext& cx, Value& tmp) {
  RecordData r;
  for (std::size_t i = 0; i < n.kids.size(); ++i) {
    Value t;
    r.emplace(n.names[i], ev(n.kids[i], cx, t));
  }
  tmp = Value::record(std::move(r));
  return tmp;
}

const Value& f_ext(const Node& n, EvalContext& cx, Value& tmp) {
  std::vector<Value> args;
  args.reserve(n.kids.size());
  for (const Node* k : n.kids) {
    Value t;
    args.push_back(ev(k, cx, t));
  }
  // The table entry was stored at compile time, so no lookup by name happens here. Every argument
  // is evaluated, left to right, before the call.
  tmp = ext::call(*n.ext, args);
  return tmp;
}

// What constant subexpressions are folded against: nothing.
EvalContext& fold_context() {
  // The request and store are shared by all threads, but the context is per thread because it
  // caches lookups. Variables and store-reading operators are not marked for folding, so these
  // placeholders do not show in results.
  static const Request none{std::make_shared<const EntityUID>(), std::make_shared<const EntityUID>(),
                            std::make_shared<const EntityUID>()};
  static const Entities no_entities;
  thread_local EvalContext cx(none, no_entities);
  return cx;
}

// Each compile call appends to nodes and returns a node in it. Subtrees replaced by a constant
// stay in the vector, although nothing points to them any more.
class Compiler {
 public:
  explicit Compiler(std::vector<std::unique_ptr<Node>>& nodes) : nodes_(nodes) {}

  struct Out {
    const Node* node;
    // Also false for a literal subtree whose folding failed, which keeps its parents from being
    // folded over the error.
    bool constant;  // depends on literals only
  };

  Out compile(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Bool:
        return constant(Value::boolean(e.b));
      case ExprKind::Long:
        return constant(Value::integer(e.l));
      case ExprKind::String:
        return constant(Value::string(e.str));
      case ExprKind::Entity:
        return constant(Value::entity(e.uid));
      case ExprKind::Var: {
        Node* n = make(f_var);
        n->var = e.var;
        return {n, false};
      }
      case ExprKind::Slot:
        return {make(f_slot), false};
      case ExprKind::If:
        return if_then_else(e);
      case ExprKind::And:
      case ExprKind::Or:
        return and_or(e);
      case ExprKind::Not:
        return unary(f_not, e);
      case ExprKind::Neg:
        return unary(f_neg, e);
      case ExprKind::IsEmpty:
        return unary(f_is_empty, e);
      case ExprKind::Eq:
        return binary(f_eq, e);
      case ExprKind::NotEq:
        return binary(f_neq, e);
      case ExprKind::Less:
        return binary(f_less, e);
      case ExprKind::LessEq:
        return binary(f_less_eq, e);
      case ExprKind::Greater:
        return binary(f_greater, e);
      case ExprKind::GreaterEq:
        return binary(f_greater_eq, e);
      case ExprKind::In:
        // Not folded even for two literals: the answer depends on ancestors in the store, and the
        // empty folding store would fix `A in B` as false for good.
        return binary(f_in, e, false);
      case ExprKind::Add:
      case ExprKind::Sub:
      case ExprKind::Mul:
        return arith(e);
      case ExprKind::Contains:
        return binary(f_contains, e);
      case ExprKind::ContainsAll:
        return binary(f_contains_all_any<true>, e);
      case ExprKind::ContainsAny:
        return binary(f_contains_all_any<false>, e);
      case ExprKind::HasTag:
        return binary(f_tag<true>, e, false);
      case ExprKind::GetTag:
        return binary(f_tag<false>, e, false);
      case ExprKind::GetAttr:
        return attr_path(e);
      case ExprKind::HasAttr: {
        Node* n = make(f_has_attr);
        // Reported as not constant whatever the operand is, since the object can be an entity
        // whose attributes are in the store.
        n->a = compile(*e.args[0]).node;
        n->name = e.name;
        return {n, false};
      }
      case ExprKind::Like: {
        // Folding runs the node, so it must wait until the pattern is set. With folding off, unary
        // returns the node it made, which is still open to change. The same holds for Is and its
        // name.
        auto [n, c] = unary(f_like, e, false);
        const_cast<Node*>(n)->pattern = e.pattern;
        return fold(const_cast<Node*>(n), c);
      }
      case ExprKind::Is: {
        auto [n, c] = unary(f_is, e, false);
        const_cast<Node*>(n)->name = e.name;
        return fold(const_cast<Node*>(n), c);
      }
      case ExprKind::Set:
      case ExprKind::Record:
      case ExprKind::ExtCall: {
        Node* n = make(e.kind == ExprKind::Set ? f_set : e.kind == ExprKind::Record ? f_record : f_ext);
        // Starts true, so an empty set or record is folded as well.
        bool c = true;
        for (const auto& a : e.args) {
          Out o = compile(*a);
          n->kids.push_back(o.node);
          c = c && o.constant;
        }
        // Set before fold, because f_record reads names when it is run there.
        n->names = e.keys;
        n->ext = e.fn;
        n->name = e.name;
        return fold(n, c);
      }
    }
    throw EvalError("unsupported expression");
  }

 private:
  Node* make(detail::Fn fn) {
    // The vector may reallocate while operands are compiled, but the returned pointer is to the
    // heap node and stays valid.
    nodes_.push_back(std::make_unique<Node>());
    nodes_.back()->fn = fn;
    return nodes_.back().get();
  }

  Out constant(Value v) {
    Node* n = make(f_const);
    n->k = std::move(v);
    return {n, true};
  }

  // A node that depends on literals only becomes its value, unless
  // evaluating it fails: then the error is left for evaluation to meet.
  Out fold(Node* n, bool is_constant) {
    if (!is_constant) return {n, false};
    try {
      Value t;
      // The result may refer to t, so it is copied into v. `2 + 3` becomes a constant 5, while
      // adding 1 to the largest Long keeps its arithmetic node and throws whenever it is
      // evaluated.
      Value v = n->fn(*n, fold_context(), t);
      return constant(std::move(v));
    } catch (const EvalError&) {
      return {n, false};
    }
  }

  // fold is false for operators that read the entity store.
  Out unary(detail::Fn fn, const Expr& e, bool fold_it = true) {
    Node* n = make(fn);
    Out a = compile(*e.args[0]);
    n->a = a.node;
    // Passes on whether the operand is constant, so that the caller can finish the node and fold
    // it. binary reports false in the same case, which rules out folding later.
    if (!fold_it) return {n, a.constant};
    return fold(n, a.constant);
  }

  Out binary(detail::Fn fn, const Expr& e, bool fold_it = true) {
    Node* n = make(fn);
    Out a = compile(*e.args[0]);
    Out b = compile(*e.args[1]);
    n->a = a.node;
    n->b = b.node;
    return fold_it ? fold(n, a.constant && b.constant) : Out{n, false};
  }

  Out if_then_else(const Expr& e) {
    Out c = compile(*e.args[0]);
    // With a known Boolean condition only the chosen branch is compiled, and it takes the place of
    // the whole if. A constant condition of another kind goes on to the general node, whose type
    // error then appears at evaluation.
    if (c.node->fn == f_const && c.node->k.kind() == ValueKind::Bool)
      return compile(*e.args[c.node->k.as_bool() ? 1 : 2]);
    Node* n = make(f_if);
    Out t = compile(*e.args[1]);
    Out f = compile(*e.args[2]);
    n->a = c.node;
    n->b = t.node;
    n->c = f.node;
    return fold(n, c.constant && t.constant && f.constant);
  }

  // The left spine of a chain of kind k (or of any kind in ks): the operands
  // on the right, innermost first, and the leftmost operand.
  template <class Pred>
  static const Expr* spine(const Expr& e, Pred in_chain, std::vector<const Expr*>& steps) {
    const Expr* n = &e;
    // For `a + b - c`, the Sub node is pushed before the Add inside it; reversing gives Add, Sub,
    // and a is returned. Looping down the left side keeps long chains off the call stack.
    while (in_chain(n->kind)) {
      steps.push_back(n);
      n = n->args[0].get();
    }
    std::reverse(steps.begin(), steps.end());
    return n;
  }

  Out and_or(const Expr& e) {
    const ExprKind k = e.kind;
    std::vector<const Expr*> steps;
    const Expr* first = spine(
        e, [k](ExprKind x) { return x == k; }, steps);
    Node* n = make(k == ExprKind::And ? f_and : f_or);
    Out o = compile(*first);
    bool c = o.constant;
    n->kids.push_back(o.node);
    for (const Expr* s : steps) {
      // A right operand is compiled as an expression of its own, so `a && (b && c)` keeps an inner
      // node. It is folded separately, too.
      o = compile(*s->args[1]);
      c = c && o.constant;
      n->kids.push_back(o.node);
    }
    // Needs every operand to be constant: `false && principal.x` is not folded, and the first
    // operand settles it at evaluation.
    return fold(n, c);
  }

  Out arith(const Expr& e) {
    std::vector<const Expr*> steps;
    const Expr* first = spine(
        e, [](ExprKind x) { return x == ExprKind::Add || x == ExprKind::Sub || x == ExprKind::Mul; }, steps);
    Node* n = make(f_arith);
    Out o = compile(*first);
    bool c = o.constant;
    n->a = o.node;
    for (const Expr* s : steps) {
      o = compile(*s->args[1]);
      c = c && o.constant;
      n->kids.push_back(o.node);
      // The operators may differ along the chain, so each step records its own beside its right
      // operand.
      n->ops.push_back(s->kind);
    }
    return fold(n, c);
  }

  Out attr_path(const Expr& e) {
    std::vector<const Expr*> steps;
    const Expr* base = spine(
        e, [](ExprKind x) { return x == ExprKind::GetAttr; }, steps);
    Node* n = make(f_attr);
    n->a = compile(*base).node;
    // The steps run from the innermost access outwards, so `e.a.b` gives the names a, b in the
    // order f_attr walks them.
    for (const Expr* s : steps) n->names.push_back(s->name);
    return {n, false};
  }

  std::vector<std::unique_ptr<Node>>& nodes_;
};

CompiledPolicy::Scope scope_of(const ScopeConstraint& sc) {
  CompiledPolicy::Scope out;
  out.op = sc.op;
  out.targets = sc.entities;
  out.type = sc.type;
  // With no targets the hash stays 0, so users must test targets for emptiness before relying on
  // it.
  if (!out.targets.empty()) out.first_hash = out.targets[0]->hash;
  return out;
}

// The constraints other than `==` and none.
[[gnu::noinline]] bool scope_matches_slow(const CompiledPolicy::Scope& sc, const EntityUID& uid, Var v,
                                          EvalContext& cx) {
  using Op = ScopeConstraint::Op;
  // The same rule as f_in: a UID is in itself with or without a store entry, and otherwise the
  // cached request entity's ancestors decide.
  auto in = [&](const EntityUID& target) {
    if (uid == target) return true;
    const Entity* en = cx.request_entity(v);
    return en && en->ancestors.count(target) != 0;
  };
  switch (sc.op) {
    case Op::In:
      for (const auto& t : sc.targets)
        if (in(*t)) return true;
      return false;
    case Op::Is:
      return uid.type == sc.type;
    case Op::IsIn:
      // The type is compared first, so a mismatch costs no store lookup. Just the first target is
      // used here, unlike In, which accepts a match with any of them.
      return uid.type == sc.type && !sc.targets.empty() && in(*sc.targets[0]);
    default:
      return false;
  }
}

inline bool scope_matches(const CompiledPolicy::Scope& sc, Var v, EvalContext& cx) {
  using Op = ScopeConstraint::Op;
  if (sc.op == Op::Any) return true;
  const EntityUID& uid = cx.var(v).as_entity();
  // Comparing hashes first turns away most mismatches cheaply. Equal hashes do not prove equal
  // UIDs, so the full comparison still follows.
  if (sc.op == Op::Eq) return !sc.targets.empty() && uid.hash == sc.first_hash && uid == *sc.targets[0];
  return scope_matches_slow(sc, uid, v, cx);
}

}  // namespace

// The order of vars_ must match the values of Var, as var() indexes the array with them. The
// context is copied, unlike the UIDs.
EvalContext::EvalContext(const Request& req, const Entities& entities)
    : es_(entities),
      // The request outlives the context: its UIDs are lent, not shared.
      vars_{Value::entity(EntityUIDPtr(EntityUIDPtr(), req.principal.get())),
            Value::entity(EntityUIDPtr(EntityUIDPtr(), req.action.get())),
            Value::entity(EntityUIDPtr(EntityUIDPtr(), req.resource.get())), req.context} {}

CompiledExpr::CompiledExpr(const Expr& e) { root_ = Compiler(nodes_).compile(e).node; }
// Defined here, where Node is a complete type, as the vector of unique_ptr needs for destroying
// nodes. Moving the vector leaves the nodes where they are, so root_ stays valid in the new
// object; the moved-from one must not be evaluated.
CompiledExpr::CompiledExpr(CompiledExpr&&) noexcept = default;
CompiledExpr& CompiledExpr::operator=(CompiledExpr&&) noexcept = default;
CompiledExpr::~CompiledExpr() = default;

Value CompiledExpr::evaluate(EvalContext& cx) const {
  Value t;
  // Returning by value copies the result out of t or the node.
  return ev(root_, cx, t);
}

bool CompiledExpr::truthy(EvalContext& cx) const { return truth(root_, cx); }

CompiledPolicy::CompiledPolicy(const Policy& p)
    : principal_(scope_of(p.principal)), action_(scope_of(p.action)), resource_(scope_of(p.resource)) {
  for (const auto& c : p.conditions) conditions_.push_back(Condition{c.is_when, CompiledExpr(*c.expr)});
}

bool CompiledPolicy::applies(EvalContext& cx, unsigned known) const {
  // A bit in known skips its check: with known = 3, principal and action are taken as matching and
  // resource alone is tested. A scope mismatch returns before the conditions run, so their errors
  // do not surface.
  if ((!(known & kKnownPrincipal) && !scope_matches(principal_, Var::Principal, cx)) ||
      (!(known & kKnownAction) && !scope_matches(action_, Var::Action, cx)) ||
      (!(known & kKnownResource) && !scope_matches(resource_, Var::Resource, cx)))
    return false;
  for (const auto& c : conditions_)
    if (c.expr.truthy(cx) != c.is_when) return false;
  return true;
}

Value evaluate(const Expr& e, const Request& req, const Entities& entities) {
  EvalContext cx(req, entities);
  // The compiled form dies with this statement, but the result is a Value of its own and not a
  // reference into the nodes. Compiling is repeated on each call.
  return CompiledExpr(e).evaluate(cx);
}

Value call_extension(std::string_view name, const std::vector<Value>& args) {
  // The name is looked up on each call, unlike in f_ext, and an unknown one becomes an EvalError.
  if (const ext::Function* f = ext::find(name)) return ext::call(*f, args);
  throw EvalError("unknown extension function `" + std::string(name) + "`");
}

}  // namespace cedar
