// Abstract syntax of Cedar policy sets.
//
// The parser (cedar/parser.hpp) produces these structures; the evaluator and
// the validator read them. Nodes are immutable once built and shared through
// std::shared_ptr<const ...>, so a Policy is cheap to copy.
//
// Some surface forms are desugared by the parser so that consumers see fewer
// node kinds:
//   * `e has a.b.c`        -> (e has a) && (e.a has b) && (e.a.b has c)
//   * `e is T in x`        -> (e is T) && (e in x)
//   * `-<integer literal>` -> a negative Long literal (so the minimum Long parses),
//     unless a member access follows (`-1.a` is `-(1.a)`)
//   * `e["key"]`           -> GetAttr with name "key" (same as `e.key`)
// Method calls on builtin operators become their own kinds (Contains, IsEmpty,
// HasTag ...); extension functions and methods become ExtCall, where the
// receiver of a method call is args[0].
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar {

namespace ext {
struct Function;
}

// Byte offsets into the parsed text: [begin, end).
struct SourceSpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// An entity UID: fully qualified type name ("Ns::Type", components joined with
// "::", no whitespace) and the unescaped id. The hash is computed once.
struct EntityUID {
  std::string type;
  std::string id;
  std::size_t hash = 0;

  EntityUID() = default;
  EntityUID(std::string t, std::string i) : type(std::move(t)), id(std::move(i)) {
    std::size_t h = std::hash<std::string_view>{}(type);
    hash = h ^ (std::hash<std::string_view>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  bool operator==(const EntityUID& o) const { return hash == o.hash && type == o.type && id == o.id; }
  // Cedar text form: Type::"id" with the id escaped.
  std::string to_string() const;
};
struct EntityUIDHash {
  std::size_t operator()(const EntityUID& u) const noexcept { return u.hash; }
};
using EntityUIDPtr = std::shared_ptr<const EntityUID>;

enum class Var : std::uint8_t { Principal, Action, Resource, Context };
enum class SlotId : std::uint8_t { Principal, Resource };  // ?principal, ?resource

enum class ExprKind : std::uint8_t {
  // Literals.
  Bool,    // b
  Long,    // l
  String,  // str
  Entity,  // uid
  // Variables and template slots.
  Var,   // var
  Slot,  // slot (not produced by the parser: slots are only allowed in the scope)
  // Control flow: args = {cond, then, else}; And/Or: args = {lhs, rhs}.
  If,
  And,
  Or,
  // Unary: args = {operand}.
  Not,
  Neg,
  IsEmpty,  // operand.isEmpty()
  // Binary: args = {lhs, rhs}.
  Eq,
  NotEq,
  Less,
  LessEq,
  Greater,
  GreaterEq,
  In,
  Add,
  Sub,
  Mul,
  Contains,     // lhs.contains(rhs)
  ContainsAll,  // lhs.containsAll(rhs)
  ContainsAny,  // lhs.containsAny(rhs)
  HasTag,       // lhs.hasTag(rhs)
  GetTag,       // lhs.getTag(rhs)
  // Attributes: args = {object}, name = attribute.
  GetAttr,
  HasAttr,
  // args = {operand}, pattern.
  Like,
  // args = {operand}, name = entity type ("Ns::Type").
  Is,
  // Constructors: Set args = elements; Record args = values, keys = names
  // (same order as written; duplicate keys are a parse error).
  Set,
  Record,
  // Extension function or method: fn (its entry in the extension table,
  // cedar/ext/functions.hpp), name = as written, args.
  ExtCall,
};

// A `like` pattern: the literal pieces between wildcards. "a*b" is {"a", "b"},
// "*" is {"", ""}, "abc" (no wildcard) is {"abc"}. Pieces are UTF-8 bytes with
// escapes already resolved (so "\*" is a literal star inside a piece).
struct Pattern {
  std::vector<std::string> pieces;
};

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
  ExprKind kind = ExprKind::Bool;
  SourceSpan span;  // offsets in the policy set text
  bool b = false;
  std::int64_t l = 0;
  Var var = Var::Principal;
  SlotId slot = SlotId::Principal;
  const ext::Function* fn = nullptr;       // ExtCall
  std::shared_ptr<const std::string> str;  // String literal value
  EntityUIDPtr uid;                        // Entity literal
  std::string name;                        // GetAttr/HasAttr attribute, Is type, ExtCall name
  std::vector<ExprPtr> args;
  std::vector<std::string> keys;  // Record member names
  Pattern pattern;                // Like
  std::uint32_t height = 1;       // longest path to a leaf, counting this node
};

enum class Effect : std::uint8_t { Permit, Forbid };

// One scope constraint (principal, action or resource).
struct ScopeConstraint {
  enum class Op : std::uint8_t {
    Any,   // principal
    Eq,    // principal == E
    In,    // principal in E          (action: `in E` or `in [E1, E2]`)
    Is,    // principal is T
    IsIn,  // principal is T in E
  };
  Op op = Op::Any;
  std::string type;                    // Is / IsIn
  std::vector<EntityUIDPtr> entities;  // Eq/In/IsIn: one entity, unless `slot`;
                                       // action `in [...]`: the list (may be empty)
  bool is_list = false;                // action `in [...]`
  bool slot = false;                   // the entity is ?principal / ?resource
};

struct Annotation {
  std::string key;
  std::string value;  // "" when written without a value (`@key`)
};

struct Condition {
  bool is_when = true;  // false: unless
  ExprPtr expr;
  SourceSpan span;  // the whole `when { ... }` clause
};

// A policy or template statement.
struct Policy {
  Effect effect = Effect::Permit;
  std::vector<Annotation> annotations;  // source order, keys unique
  ScopeConstraint principal;
  ScopeConstraint action;
  ScopeConstraint resource;
  std::vector<Condition> conditions;  // source order
  SourceSpan span;                    // the statement, from its first annotation to ';'
  std::string text;                   // the statement's own source text (display text)

  // A template has a slot in its scope (?principal or ?resource).
  bool is_template() const { return principal.slot || resource.slot; }
  // The value of annotation `key`, or nullptr.
  const std::string* annotation(std::string_view key) const {
    for (const auto& a : annotations)
      if (a.key == key) return &a.value;
    return nullptr;
  }
};

// The statements of one text, in source order (policies and templates mixed).
struct PolicySetAst {
  std::vector<Policy> statements;
};

}  // namespace cedar
