// Strict-mode type checker for Cedar policies.
//
// Each statement is checked in every request environment (action, principal
// type, resource type) that its scope admits. Boolean expressions get the
// singleton types True/False where the outcome is known, and `&&`, `||` and
// `if` skip operands that cannot be evaluated. `e has a` and `e.hasTag(k)`
// grant capabilities that make `e.a` (optional attributes) and `e.getTag(k)`
// safe on the paths where the test held.
#include "cedar/validator.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cedar/authorizer.hpp"
#include "cedar/ext/functions.hpp"
#include "cedar/text.hpp"

namespace cedar {
namespace {

using schema::ActionInfo;
using schema::AttrMap;
using schema::AttrType;
using schema::ExtType;
using schema::Schema;
using schema::Type;
using schema::TypeKind;
using schema::TypePtr;

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }
std::string show(const TypePtr& t) { return schema::to_string(*t); }

// One request environment. The pointers refer to an action and to type names in its principal and
// resource lists inside the schema, so the schema must stay alive and unchanged while an Env is in
// use.
struct Env {
  const ActionInfo* action;
  const std::string* principal;
  const std::string* resource;
};

// A capability: `on has attr` or `on.hasTag(key)` is known to hold. The
// hash (of the attribute or key and of `on`) makes most comparisons cheap.
struct Cap {
  // The pointers and attr refer into the policy's syntax tree, so a capability is usable only
  // while that tree is alive and unmoved. key is null for an attribute capability, and same_cap
  // uses that to tell the two kinds apart.
  const Expr* on;
  const Expr* key;  // tag capabilities
  std::string_view attr;
  std::size_t hash;
};
using Caps = std::vector<Cap>;

// The capabilities known where an expression is checked: a chain of sets,
// so that entering an operand does not copy what is already known.
struct Known {
  // The links point at sets and nodes held in the stack frames of conditions, and_ and
  // if_then_else, so a Known must not be kept after the check of the operand it was built for.
  const Caps* caps;
  const Known* up;
};

// A type together with the capabilities that hold if the expression evaluates to true. An empty
// Result means the expression was rejected and its error already recorded, so callers pass it up
// without adding another message.
struct Typed {
  TypePtr type;
  Caps caps;
};
using Result = std::optional<Typed>;

// Checks one statement in one environment: conditions walks the expressions through type_of, which
// hands compound forms to methods that call it again for their operands. The first error ends the
// walk, so a call of conditions adds at most one error.
class Checker {
 public:
  Checker(const Schema& s, const Env& env, std::vector<std::string>& errs) : s_(s), env_(env), errs_(errs) {}

  // Types the conditions of a statement as `c1 && c2 && ...` (`unless`
  // conditions negated).
  void conditions(const Policy& p) {
    // acc is the type of the conjunction so far, null before the first condition, and caps is what
    // holds if the conditions so far passed. For `when { principal has a } when { principal.a }`
    // the first gives Bool with a capability for a, which the second finds through known.
    TypePtr acc;
    Caps caps;
    for (const auto& c : p.conditions) {
      // Once the conjunction is False, later conditions cannot matter, so they are left untyped
      // and type errors in them are not reported.
      if (acc && acc->kind == TypeKind::False) return;
      Known known{&caps, nullptr};
      Result r = type_of(*c.expr, &known);
      if (!r) return;
      if (!r->type->is_bool()) {
        error("a condition must be a Bool, not " + show(r->type));
        return;
      }
      // An `unless` passes when its expression is false, so capabilities that hold when it is true
      // must be dropped. Keeping them would let a later condition read an attribute whose `has`
      // test had just failed.
      if (!c.is_when) r = Typed{negate(r->type), {}};
      if (!acc) {
        acc = r->type;
        caps = std::move(r->caps);
      } else if (r->type->kind == TypeKind::False) {
        acc = r->type;
        caps.clear();
      } else {
        // True remains only if both sides are True; True with Bool, in either order, becomes Bool.
        // False on either side has been dealt with before this point.
        if (!(acc->kind == TypeKind::True && r->type->kind == TypeKind::True)) acc = Type::boolean();
        unite(caps, r->caps);
      }
    }
  }

 private:
  void error(std::string msg) { errs_.push_back(std::move(msg)); }
  Result fail(std::string msg) {
    error(std::move(msg));
    return std::nullopt;
  }
  static Result ok(TypePtr t, Caps c = {}) { return Typed{std::move(t), std::move(c)}; }

  // Expects a boolean type: the two singletons swap, and plain Bool stays, as its outcome is
  // unknown either way.
  static TypePtr negate(const TypePtr& t) {
    if (t->kind == TypeKind::True) return Type::singleton(false);
    if (t->kind == TypeKind::False) return Type::singleton(true);
    return t;
  }

  // ---- expression identity (for capabilities) ----
  const EntityUID* literal_uid(const Expr& e) const {
    if (e.kind == ExprKind::Entity) return e.uid.get();
    // The variable `action` stands for one known uid within an environment, so it is treated like
    // the written literal. In the environment of Action::"view", a test on `action` and a read
    // from Action::"view" count as the same expression.
    if (e.kind == ExprKind::Var && e.var == Var::Action) return &env_.action->uid;
    return nullptr;
  }

  // Compares structure, not value: `1 + 2` and `2 + 1` are different. A false here can only lose a
  // capability and so reject more, whereas a wrong true would accept a read that no test covers.
  bool same(const Expr& a, const Expr& b) const {
    if (&a == &b) return true;
    const EntityUID* ua = literal_uid(a);
    const EntityUID* ub = literal_uid(b);
    // This must come before the comparison of kinds, since `action` is a Var and the literal an
    // Entity, yet both can name the same uid.
    if (ua || ub) return ua && ub && *ua == *ub;
    if (a.kind != b.kind || a.args.size() != b.args.size()) return false;
    switch (a.kind) {
      case ExprKind::Bool:
        return a.b == b.b;
      case ExprKind::Long:
        return a.l == b.l;
      case ExprKind::String:
        return *a.str == *b.str;
      case ExprKind::Var:
        return a.var == b.var;
      case ExprKind::Slot:
        return a.slot == b.slot;
      case ExprKind::GetAttr:
      case ExprKind::HasAttr:
      case ExprKind::Is:
        if (a.name != b.name) return false;
        break;
      case ExprKind::Like:
        if (a.pattern.pieces != b.pattern.pieces) return false;
        break;
      case ExprKind::Record:
        if (a.keys != b.keys) return false;
        break;
      case ExprKind::ExtCall:
        if (a.fn != b.fn) return false;
        break;
      // Operators without data of their own are told apart by kind alone, and their operands are
      // compared below.
      default:
        break;
    }
    for (std::size_t i = 0; i < a.args.size(); ++i)
      if (!same(*a.args[i], *b.args[i])) return false;
    return true;
  }

  static std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

  // A hash consistent with same().
  std::size_t expr_hash(const Expr& e) {
    if (const EntityUID* u = literal_uid(e)) return mix(0x51, u->hash);
    // Hashes are cached by node address. With a test at each level of `context.x.y.z`, every level
    // would otherwise hash the whole chain beneath it again.
    if (auto it = hashes_.find(&e); it != hashes_.end()) return it->second;
    std::size_t h = static_cast<std::size_t>(e.kind);
    switch (e.kind) {
      case ExprKind::Bool:
        h = mix(h, e.b);
        break;
      case ExprKind::Long:
        h = mix(h, static_cast<std::size_t>(e.l));
        break;
      case ExprKind::String:
        h = mix(h, std::hash<std::string>{}(*e.str));
        break;
      case ExprKind::Var:
        h = mix(h, static_cast<std::size_t>(e.var));
        break;
      case ExprKind::Slot:
        h = mix(h, static_cast<std::size_t>(e.slot));
        break;
      case ExprKind::GetAttr:
      case ExprKind::HasAttr:
      case ExprKind::Is:
        h = mix(h, std::hash<std::string>{}(e.name));
        break;
      case ExprKind::ExtCall:
        h = mix(h, std::hash<const ext::Function*>{}(e.fn));
        break;
      // The pattern of a `like` and the keys of a record are left out, so different expressions of
      // these kinds may share a hash. The rule still holds that same expressions have equal
      // hashes, and same_cap makes the full comparison.
      default:
        break;
    }
    for (const auto& a : e.args) h = mix(h, expr_hash(*a));
    hashes_.emplace(&e, h);
    return h;
  }

  // attr is kept as a view, so it must come from a string in the tree, such as e.name, and not
  // from a temporary.
  Cap attr_cap(const Expr& on, std::string_view attr) {
    return Cap{&on, nullptr, attr, mix(expr_hash(on), std::hash<std::string_view>{}(attr))};
  }
  Cap tag_cap(const Expr& on, const Expr& key) { return Cap{&on, &key, {}, mix(expr_hash(on), expr_hash(key) + 1)}; }

  bool same_cap(const Cap& x, const Cap& y) const {
    // Different hashes prove that the capabilities differ; equal ones prove nothing, so the key or
    // attribute and then the operand are compared in full.
    if (x.hash != y.hash || (x.key == nullptr) != (y.key == nullptr)) return false;
    if (x.key ? !same(*x.key, *y.key) : x.attr != y.attr) return false;
    return same(*x.on, *y.on);
  }
  bool in_caps(const Caps& c, const Cap& x) const {
    for (const auto& y : c)
      if (same_cap(x, y)) return true;
    return false;
  }
  bool has_cap(const Known* k, const Cap& x) const {
    for (; k; k = k->up)
      if (in_caps(*k->caps, x)) return true;
    return false;
  }
  // Adds the capabilities of `more` missing from `into`.
  void unite(Caps& into, const Caps& more) const {
    if (more.empty()) return;
    if (into.empty()) {
      into = more;
      return;
    }
    std::unordered_set<std::size_t> hashes;
    for (const auto& x : into) hashes.insert(x.hash);
    // Only the first n entries, those present on entry, are compared, because the set holds only
    // their hashes. An entry of more whose hash is not among them is appended without a
    // comparison.
    std::size_t n = into.size();
    for (const auto& x : more) {
      if (hashes.count(x.hash)) {
        bool dup = false;
        for (std::size_t i = 0; i < n && !dup; ++i) dup = same_cap(x, into[i]);
        if (dup) continue;
      }
      into.push_back(x);
    }
  }
  // Keeps the entries of a that also occur in b. The hash set avoids a scan of b for an entry
  // whose hash does not occur there.
  Caps intersect(const Caps& a, const Caps& b) const {
    Caps out;
    if (a.empty() || b.empty()) return out;
    std::unordered_set<std::size_t> hashes;
    for (const auto& y : b) hashes.insert(y.hash);
    for (const auto& x : a)
      if (hashes.count(x.hash) && in_caps(b, x)) out.push_back(x);
    return out;
  }

  // ---- helpers ----
  Result expect_bool(const Expr& e, const Known* c, const char* what) {
    Result r = type_of(e, c);
    // An operand that failed to type comes back empty with its own error recorded; only one that
    // typed as something else gets the message built from what.
    if (r && !r->type->is_bool()) return fail(std::string(what) + " must be a Bool, not " + show(r->type));
    return r;
  }

  static bool is_literal(const Expr& e) {
    return e.kind == ExprKind::Bool || e.kind == ExprKind::Long || e.kind == ExprKind::String ||
           e.kind == ExprKind::Entity || (e.kind == ExprKind::Var && e.var == Var::Action);
  }
  bool literals_equal(const Expr& a, const Expr& b) const {
    const EntityUID* ua = literal_uid(a);
    const EntityUID* ub = literal_uid(b);
    if (ua || ub) return ua && ub && *ua == *ub;
    // Two literals of different kinds are simply unequal, so `1 == "1"` gets the type False and
    // not an error about incompatible types.
    if (a.kind != b.kind) return false;
    if (a.kind == ExprKind::Bool) return a.b == b.b;
    if (a.kind == ExprKind::Long) return a.l == b.l;
    // Only strings remain here, provided both arguments satisfy is_literal.
    return *a.str == *b.str;
  }

  // A known action, written as a literal (or the request's action).
  const ActionInfo* action_literal(const Expr& e) const {
    // Null both for an expression that is no literal and for a uid the schema does not declare as
    // an action. The method `in` then falls back to comparing types.
    const EntityUID* u = literal_uid(e);
    return u ? s_.action(u->type, u->id) : nullptr;
  }
  static bool action_in(const ActionInfo& a, const EntityUID& group) {
    // An action is in itself as well as in its ancestors, so `action in Action::"view"` is True
    // for view.
    return a.uid == group || a.ancestors.count({group.type, group.id}) > 0;
  }

  [[gnu::noinline]] Result entity_literal(const EntityUID& u) {
    if (s_.action(u.type, u.id)) return ok(Type::entity(u.type));
    const auto* et = s_.entity_type(u.type);
    if (!et) {
      if (s_.is_action_type(u.type) || u.type == "Action" || u.type.ends_with("::Action"))
        return fail("unknown action " + u.to_string());
      return fail("unknown entity type " + backquoted(u.type));
    }
    if (!et->allows_id(u.id))
      return fail(u.to_string() + " is not one of the values of the enumerated type " + backquoted(u.type));
    return ok(Type::entity(u.type));
  }

  // Attributes of an entity type; nullptr for action types (which have none).
  const AttrMap* entity_attrs(const std::string& type) const {
    const auto* et = s_.entity_type(type);
    return et ? &et->attrs : nullptr;
  }

  [[gnu::noinline]] Result get_attr(const Expr& e, const Known* c) {
    Result r = type_of(*e.args[0], c);
    if (!r) return r;
    const TypePtr& t = r->type;
    const AttrMap* attrs = nullptr;
    std::string where;
    if (t->kind == TypeKind::Record) {
      attrs = &t->attrs;
      where = "record " + show(t);
    } else if (t->kind == TypeKind::Entity) {
      static const AttrMap none;
      attrs = entity_attrs(t->name);
      // An action type has no attribute map, so an empty one stands in and the read ends in the
      // "not found" error below.
      if (!attrs) attrs = &none;
      where = "entity type " + backquoted(t->name);
    } else {
      return fail("attribute " + backquoted(e.name) + " read from a " + show(t) + ", which has no attributes");
    }
    auto it = attrs->find(e.name);
    if (it == attrs->end()) return fail("attribute " + backquoted(e.name) + " not found on " + where);
    // An optional attribute needs a capability for the same operand and name on the current path.
    // `principal has a && principal.a` passes, while `principal.a && principal has a` fails, since
    // nothing is known yet when the left operand is typed.
    if (!it->second.required && !has_cap(c, attr_cap(*e.args[0], e.name)))
      return fail("attribute " + backquoted(e.name) + " of " + where + " is optional; test it with `has` first");
    return ok(it->second.type);
  }

  [[gnu::noinline]] Result has_attr(const Expr& e, const Known* c) {
    Result r = type_of(*e.args[0], c);
    if (!r) return r;
    const TypePtr& t = r->type;
    Cap cap = attr_cap(*e.args[0], e.name);
    // A test already known to hold gives True and adds nothing; otherwise the outcome is open and
    // the capability comes with it. In `principal has a && principal has a` the left operand is
    // Bool and the right one True.
    auto maybe = [&]() -> Result {
      if (has_cap(c, cap)) return ok(Type::singleton(true));
      return ok(Type::boolean(), Caps{cap});
    };
    if (t->kind == TypeKind::Record) {
      auto it = t->attrs.find(e.name);
      if (it == t->attrs.end()) return ok(Type::singleton(false));
      if (it->second.required) return ok(Type::singleton(true));
      return maybe();
    }
    if (t->kind == TypeKind::Entity) {
      const AttrMap* attrs = entity_attrs(t->name);
      if (!attrs || attrs->find(e.name) == attrs->end()) return ok(Type::singleton(false));
      // Even a required attribute gives Bool here, unlike in a record: the entity itself may be
      // absent from the request's data, and `has` is then false.
      return maybe();
    }
    return fail("`has` applied to a " + show(t) + ", which has no attributes");
  }

  [[gnu::noinline]] Result in(const Expr& e, const Known* c) {
    Result l = type_of(*e.args[0], c);
    if (!l) return l;
    Result r = type_of(*e.args[1], c);
    if (!r) return r;
    if (l->type->kind != TypeKind::Entity)
      return fail("the left operand of `in` must be an entity, not " + show(l->type));
    const Expr& x1 = *e.args[0];
    const Expr& x2 = *e.args[1];
    const std::string& t1 = l->type->name;
    if (r->type->kind == TypeKind::Entity) {
      const ActionInfo* a = action_literal(x1);
      const EntityUID* u2 = literal_uid(x2);
      // Both uids are known, so the schema decides membership exactly. If view has the ancestor
      // read, `action in Action::"read"` is True in the environments of view and False in those of
      // an action outside that group.
      if (a && u2) return ok(Type::singleton(action_in(*a, *u2)));
      // Otherwise only the types decide: Bool if the schema lets an entity of the left type belong
      // to one of the right type, False if not.
      return ok(s_.descendant_type(t1, r->type->name) ? Type::boolean() : Type::singleton(false));
    }
    if (r->type->kind == TypeKind::Set && r->type->elem->kind == TypeKind::Entity) {
      const ActionInfo* a = action_literal(x1);
      if (a && x2.kind == ExprKind::Set) {
        // One element that is not a literal makes the exact answer unavailable, even if an earlier
        // one matched, and the types decide instead. An empty list cannot get here, as set_literal
        // has rejected it.
        bool all_literals = true, any = false;
        for (const auto& el : x2.args) {
          const EntityUID* u = literal_uid(*el);
          if (!u) {
            all_literals = false;
            break;
          }
          any = any || action_in(*a, *u);
        }
        if (all_literals) return ok(Type::singleton(any));
      }
      return ok(s_.descendant_type(t1, r->type->elem->name) ? Type::boolean() : Type::singleton(false));
    }
    return fail("the right operand of `in` must be an entity or a set of entities, not " + show(r->type));
  }

  [[gnu::noinline]] Result equality(const Expr& e, const Known* c) {
    Result l = type_of(*e.args[0], c);
    if (!l) return l;
    Result r = type_of(*e.args[1], c);
    if (!r) return r;
    // Both operands have been typed by now, so an unknown action or entity type in a literal is
    // still an error and is not hidden behind a False.
    if (is_literal(*e.args[0]) && is_literal(*e.args[1]))
      return ok(Type::singleton(literals_equal(*e.args[0], *e.args[1])));
    if (schema::lub(l->type, r->type)) return ok(Type::boolean());
    // lub found no common type. For two entities that settles the comparison as False; for other
    // kinds it is an error. `principal == resource` can thus be False in one environment and Bool
    // in another.
    if (l->type->kind == TypeKind::Entity && r->type->kind == TypeKind::Entity) return ok(Type::singleton(false));
    return fail("`==` compares values of incompatible types " + show(l->type) + " and " + show(r->type));
  }

  [[gnu::noinline]] Result binary(const Expr& e, const Known* c, const char* op) {
    Result l = type_of(*e.args[0], c);
    if (!l) return l;
    Result r = type_of(*e.args[1], c);
    if (!r) return r;
    const TypePtr& a = l->type;
    const TypePtr& b = r->type;
    auto mismatch = [&](const char* wanted) {
      return fail(std::string("`") + op + "` expects " + wanted + ", got " + show(a) + " and " + show(b));
    };
    switch (e.kind) {
      case ExprKind::Less:
      case ExprKind::LessEq:
      case ExprKind::Greater:
      case ExprKind::GreaterEq:
        if (a->kind == TypeKind::Long && b->kind == TypeKind::Long) return ok(Type::boolean());
        // Two extension values can be ordered only if they have the same type, so a datetime
        // against a duration fails, and so do two decimals.
        if (a->kind == TypeKind::Ext && b->kind == TypeKind::Ext && a->ext == b->ext &&
            (a->ext == ExtType::Datetime || a->ext == ExtType::Duration))
          return ok(Type::boolean());
        return mismatch("two Longs, two datetimes or two durations");
      case ExprKind::Add:
      case ExprKind::Sub:
      case ExprKind::Mul:
        if (a->kind == TypeKind::Long && b->kind == TypeKind::Long) return ok(Type::long_());
        return mismatch("two Longs");
      case ExprKind::Contains:
        if (a->kind != TypeKind::Set) return mismatch("a set and a value");
        if (!schema::lub(a->elem, b)) return fail("`contains` looks for a " + show(b) + " in a " + show(a));
        return ok(Type::boolean());
      case ExprKind::ContainsAll:
      case ExprKind::ContainsAny:
        if (a->kind != TypeKind::Set || b->kind != TypeKind::Set) return mismatch("two sets");
        if (!schema::lub(a->elem, b->elem))
          return fail(std::string("`") + op + "` compares sets of incompatible types " + show(a) + " and " + show(b));
        return ok(Type::boolean());
      default:
        return mismatch("other operands");
    }
  }

  [[gnu::noinline]] Result tag(const Expr& e, const Known* c, bool get) {
    Result l = type_of(*e.args[0], c);
    if (!l) return l;
    Result r = type_of(*e.args[1], c);
    if (!r) return r;
    const char* op = get ? "getTag" : "hasTag";
    if (l->type->kind != TypeKind::Entity || r->type->kind != TypeKind::String)
      return fail(std::string("`") + op + "` expects an entity and a String, got " + show(l->type) + " and " +
                  show(r->type));
    const auto* et = s_.entity_type(l->type->name);
    Cap cap = tag_cap(*e.args[0], *e.args[1]);
    if (!get) {
      // On a type without tags the test is False, which keeps a guarded read from being typed: in
      // `resource.hasTag("k") && resource.getTag("k")` the right operand is then skipped. An
      // unguarded getTag fails below.
      if (!et || !et->tags) return ok(Type::singleton(false));
      if (has_cap(c, cap)) return ok(Type::singleton(true));
      return ok(Type::boolean(), Caps{cap});
    }
    if (!et || !et->tags) return fail("entity type " + backquoted(l->type->name) + " has no tags");
    // The key must match too, in structure and not in value, so a test for "a" does not permit a
    // read of "b". It need not be a literal: testing and reading with `context.key` both times
    // passes.
    if (!has_cap(c, cap))
      return fail("tag read from entity type " + backquoted(l->type->name) + " without a `hasTag` test for it");
    return ok(et->tags);
  }

  static TypePtr kind_type(ext::Kind k) {
    switch (k) {
      case ext::Kind::Bool:
        return Type::boolean();
      case ext::Kind::Long:
        return Type::long_();
      case ext::Kind::String:
        return Type::string();
      case ext::Kind::Decimal:
        return Type::extension(ExtType::Decimal);
      case ext::Kind::IpAddr:
        return Type::extension(ExtType::IpAddr);
      case ext::Kind::Datetime:
        return Type::extension(ExtType::Datetime);
      case ext::Kind::Duration:
        return Type::extension(ExtType::Duration);
    }
    return Type::boolean();
  }

  [[gnu::noinline]] Result ext_call(const Expr& e, const Known* c) {
    std::vector<TypePtr> args;
    for (const auto& a : e.args) {
      Result r = type_of(*a, c);
      if (!r) return r;
      args.push_back(r->type);
    }
    const ext::Function& f = *e.fn;
    // Methods count their arguments without the receiver (args[0]).
    std::size_t skip = f.method ? 1 : 0;
    if (args.size() != f.arity) {
      char buf[96];
      // f.arity includes the receiver, the message does not. A method of arity 2 called with two
      // arguments in parentheses has three entries in args and reports 1 expected, 2 got. The min
      // below keeps the subtraction from wrapping around when args is empty.
      std::size_t want = f.arity - skip;
      std::snprintf(buf, sizeof buf, " expects %zu argument%s, got %zu", want, want == 1 ? "" : "s",
                    args.size() - std::min(skip, args.size()));
      return fail(backquoted(e.name) + buf);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      TypePtr want = kind_type(f.params[i]);
      // The extension types share one kind, so ext must be compared as well, or an IP address
      // would pass for a decimal.
      if (args[i]->kind != want->kind || (want->kind == TypeKind::Ext && args[i]->ext != want->ext)) {
        // With a receiver, i = 1 is argument 1; without one, i = 0 is.
        std::string which = i < skip ? "its receiver" : "argument " + std::to_string(i + 1 - skip);
        return fail(backquoted(e.name) + " expects " + show(want) + " as " + which + ", got " + show(args[i]));
      }
    }
    // A function (a constructor) takes a string literal, which it must accept.
    if (!f.method) {
      const Expr& a = *e.args[0];
      // Insisting on a literal makes it possible to run the constructor now, so that malformed
      // text such as `decimal("abc")` is reported here and not when a request is evaluated.
      // args[0] is read untested, so a function that is not a method needs at least one parameter.
      if (a.kind != ExprKind::String) return fail(backquoted(e.name) + " must be called with a string literal");
      try {
        ext::call(f, {Value::string(a.str)});
      } catch (const EvalError&) {
        return fail(e.name + "(" + quote_string(*a.str) + ") is not a valid " + ext::kind_name(f.result));
      }
    }
    return ok(kind_type(f.result));
  }

  // Each form has a function of its own (not inlined), so that the stack
  // frame of a level of recursion stays small for deeply nested input.
  [[gnu::noinline]] Result if_then_else(const Expr& e, const Known* c) {
    Result r1 = expect_bool(*e.args[0], c, "the condition of `if`");
    if (!r1) return r1;
    // With the condition known to be False the `then` branch is not typed, and the result is that
    // of `else` alone, including its capabilities.
    if (r1->type->kind == TypeKind::False) return type_of(*e.args[2], c);
    // The condition held on entry to `then`, so its capabilities are added for that branch only;
    // `else` is checked with c.
    Known c2{&r1->caps, c};
    Result r2 = type_of(*e.args[1], &c2);
    if (!r2) return r2;
    // The union is what holds if the condition and the `then` branch are both true. c2 points at
    // r1->caps, so this must wait until that branch has been typed.
    unite(r1->caps, r2->caps);
    if (r1->type->kind == TypeKind::True) return ok(r2->type, std::move(r1->caps));
    Result r3 = type_of(*e.args[2], c);
    if (!r3) return r3;
    TypePtr t = schema::lub(r2->type, r3->type);
    if (!t) return fail("the branches of `if` have incompatible types " + show(r2->type) + " and " + show(r3->type));
    // The whole is true either through `then` or through `else`, so only capabilities common to
    // both paths survive. `if principal has a then true else principal has a` keeps the one for a.
    return ok(t, intersect(r1->caps, r3->caps));
  }

  [[gnu::noinline]] Result and_(const Expr& e, const Known* c) {
    Result r1 = expect_bool(*e.args[0], c, "an operand of `&&`");
    if (!r1) return r1;
    // The right operand is not evaluated after a False, so it is not typed either. `principal is
    // User && principal.age > 3` therefore passes where the principal is a Group without that
    // attribute.
    if (r1->type->kind == TypeKind::False) return ok(r1->type);
    Known c2{&r1->caps, c};
    Result r2 = expect_bool(*e.args[1], &c2, "an operand of `&&`");
    if (!r2) return r2;
    if (r2->type->kind == TypeKind::False) return ok(r2->type);
    // If the right operand is True the left one decides: Bool with True is Bool, True with True is
    // True. Otherwise the right operand is Bool, and so is the whole.
    TypePtr t = r2->type->kind == TypeKind::True ? r1->type : Type::boolean();
    unite(r1->caps, r2->caps);
    return ok(t, std::move(r1->caps));
  }

  [[gnu::noinline]] Result or_(const Expr& e, const Known* c) {
    Result r1 = expect_bool(*e.args[0], c, "an operand of `||`");
    if (!r1) return r1;
    if (r1->type->kind == TypeKind::True) return ok(r1->type);
    // The right operand is evaluated only when the left one was false, so it is checked with c and
    // gains nothing from the left.
    Result r2 = expect_bool(*e.args[1], c, "an operand of `||`");
    if (!r2) return r2;
    if (r1->type->kind == TypeKind::False) return r2;
    if (r2->type->kind == TypeKind::True) return ok(r2->type);
    // If the right operand is False, only the left one can make the whole true, so its
    // capabilities survive intact. In the general case either may have done so, and only the
    // common ones are kept.
    if (r2->type->kind == TypeKind::False) return ok(Type::boolean(), std::move(r1->caps));
    return ok(Type::boolean(), intersect(r1->caps, r2->caps));
  }

  // Unary operators whose operand must have one kind of type.
  [[gnu::noinline]] Result unary(const Expr& e, const Known* c) {
    if (e.kind == ExprKind::Not) {
      Result r = expect_bool(*e.args[0], c, "the operand of `!`");
      if (!r) return r;
      // Capabilities are dropped, as `!` yields true just when the test did not hold. This also
      // applies to a double negation: `!!(principal has a)` grants nothing.
      return ok(negate(r->type));
    }
    Result r = type_of(*e.args[0], c);
    if (!r) return r;
    const TypePtr& t = r->type;
    switch (e.kind) {
      case ExprKind::Neg:
        if (t->kind != TypeKind::Long) return fail("`-` expects a Long, got " + show(t));
        return ok(Type::long_());
      case ExprKind::IsEmpty:
        if (t->kind != TypeKind::Set) return fail("`isEmpty` expects a set, got " + show(t));
        return ok(Type::boolean());
      case ExprKind::Like:
        if (t->kind != TypeKind::String) return fail("`like` expects a String, got " + show(t));
        return ok(Type::boolean());
      default:  // Is
        if (t->kind != TypeKind::Entity) return fail("`is` expects an entity, got " + show(t));
        // An entity expression has one exact type within an environment, so the outcome is known,
        // which lets `&&`, `||` and `if` skip operands meant for other types.
        return ok(Type::singleton(t->name == e.name));
    }
  }

  [[gnu::noinline]] Result not_equal(const Expr& e, const Known* c) {
    Result r = equality(e, c);
    if (!r) return r;
    return ok(negate(r->type));
  }

  [[gnu::noinline]] Result set_literal(const Expr& e, const Known* c) {
    // Without elements there is nothing to infer an element type from.
    if (e.args.empty()) return fail("empty set literals are not allowed");
    TypePtr elem;
    for (const auto& a : e.args) {
      Result r = type_of(*a, c);
      if (!r) return r;
      if (!elem) {
        elem = r->type;
        continue;
      }
      TypePtr j = schema::lub(elem, r->type);
      if (!j) return fail("a set literal mixes elements of incompatible types " + show(elem) + " and " + show(r->type));
      // elem becomes the common type of the elements so far, so the next one is joined with all
      // before it and not just with its neighbour.
      elem = j;
    }
    return ok(Type::set(elem));
  }

  [[gnu::noinline]] Result record_literal(const Expr& e, const Known* c) {
    AttrMap attrs;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      Result r = type_of(*e.args[i], c);
      if (!r) return r;
      // A literal holds each attribute it writes, so they are marked required and reading them
      // needs no `has`. keys[i] belongs to args[i].
      attrs.emplace(e.keys[i], AttrType{r->type, true});
    }
    return ok(Type::record(std::move(attrs)));
  }

  Result var(const Expr& e) {
    switch (e.var) {
      case Var::Principal:
        return ok(Type::entity(*env_.principal));
      case Var::Action:
        return ok(Type::entity(env_.action->uid.type));
      case Var::Resource:
        return ok(Type::entity(*env_.resource));
      case Var::Context:
        // The type is the one declared for the environment's action, so the same `context.x` may
        // pass for one action and fail for another.
        return ok(env_.action->context);
    }
    return std::nullopt;
  }

  Result type_of(const Expr& e, const Known* c) {
    // The switch has no default label, so a compiler can warn when a kind is added but not
    // handled; the line after it rejects such an expression.
    switch (e.kind) {
      case ExprKind::Bool:
        return ok(Type::singleton(e.b));
      case ExprKind::Long:
        return ok(Type::long_());
      case ExprKind::String:
        return ok(Type::string());
      case ExprKind::Entity:
        return entity_literal(*e.uid);
      case ExprKind::Var:
        return var(e);
      case ExprKind::Slot:
        return fail("template slots are only allowed in the policy scope");
      case ExprKind::If:
        return if_then_else(e, c);
      case ExprKind::And:
        return and_(e, c);
      case ExprKind::Or:
        return or_(e, c);
      case ExprKind::Not:
      case ExprKind::Neg:
      case ExprKind::IsEmpty:
      case ExprKind::Like:
      case ExprKind::Is:
        return unary(e, c);
      case ExprKind::Eq:
        return equality(e, c);
      case ExprKind::NotEq:
        return not_equal(e, c);
      case ExprKind::In:
        return in(e, c);
      case ExprKind::Less:
        return binary(e, c, "<");
      case ExprKind::LessEq:
        return binary(e, c, "<=");
      case ExprKind::Greater:
        return binary(e, c, ">");
      case ExprKind::GreaterEq:
        return binary(e, c, ">=");
      case ExprKind::Add:
        return binary(e, c, "+");
      case ExprKind::Sub:
        return binary(e, c, "-");
      case ExprKind::Mul:
        return binary(e, c, "*");
      case ExprKind::Contains:
        return binary(e, c, "contains");
      case ExprKind::ContainsAll:
        return binary(e, c, "containsAll");
      case ExprKind::ContainsAny:
        return binary(e, c, "containsAny");
      case ExprKind::HasTag:
        return tag(e, c, false);
      case ExprKind::GetTag:
        return tag(e, c, true);
      case ExprKind::GetAttr:
        return get_attr(e, c);
      case ExprKind::HasAttr:
        return has_attr(e, c);
      case ExprKind::Set:
        return set_literal(e, c);
      case ExprKind::Record:
        return record_literal(e, c);
      case ExprKind::ExtCall:
        return ext_call(e, c);
    }
    return fail("unsupported expression");
  }

  // References only: the caller keeps the schema, the environment and the error list alive for as
  // long as the Checker.
  const Schema& s_;
  const Env& env_;
  std::vector<std::string>& errs_;
  // The cache must not be shared between environments: the hash of an expression containing
  // `action` depends on the uid of that environment's action.
  std::unordered_map<const Expr*, std::size_t> hashes_;
};

// ---- checks that do not depend on the request environment ----

void visit_literals(const Expr& e, std::vector<const EntityUID*>& uids, std::vector<const std::string*>& types) {
  if (e.kind == ExprKind::Entity) uids.push_back(e.uid.get());
  if (e.kind == ExprKind::Is) types.push_back(&e.name);
  for (const auto& a : e.args) visit_literals(*a, uids, types);
}

bool is_action_type_name(std::string_view t) { return t == "Action" || t.ends_with("::Action"); }

// Runs once per policy, outside the loop over environments, so unknown names are reported even if
// the scope admits none. A Checker may report the same text again; validate_strict drops the
// repeats.
void check_names(const Policy& p, const Schema& s, std::vector<std::string>& errs) {
  std::vector<const EntityUID*> uids;
  std::vector<const std::string*> types;
  for (const ScopeConstraint* sc : {&p.principal, &p.action, &p.resource}) {
    for (const auto& u : sc->entities) uids.push_back(u.get());
    if (sc->op == ScopeConstraint::Op::Is || sc->op == ScopeConstraint::Op::IsIn) types.push_back(&sc->type);
  }
  for (const auto& c : p.conditions) visit_literals(*c.expr, uids, types);
  for (const std::string* t : types)
    if (!is_action_type_name(*t) && !s.entity_type(*t) && !s.is_action_type(*t))
      errs.push_back("unknown entity type " + backquoted(*t));
  for (const EntityUID* u : uids) {
    if (is_action_type_name(u->type)) {
      // An action is declared by type and id together, so both are looked up. For other entities
      // the type is enough, unless it is enumerated.
      if (!s.action(u->type, u->id)) errs.push_back("unknown action " + u->to_string());
      continue;
    }
    const auto* et = s.entity_type(u->type);
    if (!et) {
      if (!s.is_action_type(u->type)) errs.push_back("unknown entity type " + backquoted(u->type));
      continue;
    }
    if (!et->allows_id(u->id))
      errs.push_back(u->to_string() + " is not one of the values of the enumerated type " + backquoted(u->type));
  }
}

bool scope_admits(const ScopeConstraint& sc, const std::string& type, const Schema& s) {
  using Op = ScopeConstraint::Op;
  // Only types are compared, so `principal == User::"a"` admits the principal type User whatever
  // the id. A template slot has no value yet and leaves the type open, apart from an `is` part.
  // Without a slot, Eq, In and IsIn need entities[0] to exist.
  switch (sc.op) {
    case Op::Any:
      return true;
    case Op::Is:
      return type == sc.type;
    case Op::Eq:
      return sc.slot || sc.entities[0]->type == type;
    case Op::In:
      return sc.slot || s.descendant_type(type, sc.entities[0]->type);
    case Op::IsIn:
      return type == sc.type && (sc.slot || s.descendant_type(type, sc.entities[0]->type));
  }
  return false;
}

bool action_admits(const ScopeConstraint& sc, const ActionInfo& a) {
  using Op = ScopeConstraint::Op;
  switch (sc.op) {
    case Op::Any:
      return true;
    case Op::Eq:
      return *sc.entities[0] == a.uid;
    case Op::In:
      // One matching group is enough. An empty list admits no action, so such a policy also gets
      // the error that no action applies.
      for (const auto& g : sc.entities)
        if (*g == a.uid || a.ancestors.count({g->type, g->id})) return true;
      return false;
    default:
      return false;
  }
}

// Request environments checked per call at most (a schema can declare many
// principal and resource types per action, and their product is checked).
constexpr std::size_t kMaxEnvironments = 1u << 22;

void validate_policy(const Policy& p, const Schema& s, std::vector<std::string>& errs, std::size_t& budget) {
  check_names(p, s, errs);
  if (p.action.is_list) {
    for (const auto& g : p.action.entities)
      if (g->type != p.action.entities[0]->type) {
        errs.push_back("the actions in the scope have different types " + backquoted(p.action.entities[0]->type) +
                       " and " + backquoted(g->type));
        break;
      }
  }
  if (p.action.is_list && p.action.entities.empty()) errs.push_back("empty set literals are not allowed");
  bool any = false;
  // An action with 3 principal types and 4 resource types gives up to 12 environments, each
  // checked on its own. The scope filters come first, so excluded combinations cost nothing from
  // the budget.
  for (const auto& a : s.actions) {
    if (!action_admits(p.action, a)) continue;
    for (const auto& pt : a.principals) {
      if (!scope_admits(p.principal, pt, s)) continue;
      for (const auto& rt : a.resources) {
        if (!scope_admits(p.resource, rt, s)) continue;
        any = true;
        // The budget is shared by the policies of one call, so once it is used up, each later
        // policy that reaches an environment gets this error too. Errors already found for the
        // policy are kept.
        if (budget == 0) {
          errs.push_back("too many request environments to check");
          return;
        }
        --budget;
        Env env{&a, &pt, &rt};
        // A new Checker for each environment starts with an empty hash cache, and as a temporary
        // it is gone before env is.
        Checker(s, env, errs).conditions(p);
      }
    }
  }
  if (!any) errs.push_back("no action in the schema applies to the principal, action and resource of the policy scope");
}

}  // namespace

std::vector<std::string> validate_strict(const PolicySetAst& policies, const schema::Schema& schema) {
  std::vector<std::string> out;
  // Covers the whole policy set, not each policy: 1 << 22 is 4194304 environments, so 1000
  // policies could use about 4194 each on average.
  std::size_t budget = kMaxEnvironments;
  for (std::size_t i = 0; i < policies.statements.size(); ++i) {
    std::vector<std::string> errs;
    validate_policy(policies.statements[i], schema, errs, budget);
    // The id is the position in the set, counted from 0, so errors of the first statement start
    // with "policy0: ".
    std::string id = "policy" + std::to_string(i);
    // Several environments can yield the same text, and only its first occurrence is kept, in
    // order. The views refer to strings in errs, which must not change while seen is in use. As
    // seen starts empty for each policy, equal errors of different policies are all reported.
    std::set<std::string_view> seen;
    for (const auto& e : errs)
      if (seen.insert(e).second) out.push_back(id + ": " + e);
  }
  return out;
}

}  // namespace cedar
