/*
 * Builds the type values of the checker, spells them for messages and joins two of them into their
 * least upper bound. The factories hand out shared pointers to constant types: plain kinds return
 * one static object each, while entity, set, record and extension types are allocated anew on
 * every call. Equal types may therefore have different addresses, so the join compares pointers
 * first and structure second. It hands back its first argument where nothing had to change, which
 * lets the enclosing level reuse its own type too.
 */
#include "cedar/schema/types.hpp"

namespace cedar::schema {

namespace {
TypePtr make(TypeKind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}
}  // namespace

TypePtr Type::boolean() {
  // One object for the whole program, so two Bool types made here are the same pointer and a join
  // ends at its first comparison.
  static const TypePtr t = make(TypeKind::Bool);
  return t;
}
TypePtr Type::singleton(bool b) {
  static const TypePtr tt = make(TypeKind::True), ff = make(TypeKind::False);
  return b ? tt : ff;
}
TypePtr Type::long_() {
  static const TypePtr t = make(TypeKind::Long);
  return t;
}
TypePtr Type::string() {
  static const TypePtr t = make(TypeKind::String);
  return t;
}
TypePtr Type::entity(std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = TypeKind::Entity;
  t->name = std::move(name);
  return t;
}
TypePtr Type::set(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = TypeKind::Set;
  t->elem = std::move(elem);
  return t;
}
TypePtr Type::record(AttrMap attrs) {
  auto t = std::make_shared<Type>();
  t->kind = TypeKind::Record;
  t->attrs = std::move(attrs);
  return t;
}
TypePtr Type::extension(ExtType e) {
  auto t = std::make_shared<Type>();
  t->kind = TypeKind::Ext;
  t->ext = e;
  return t;
}

const char* ext_name(ExtType e) {
  switch (e) {
    case ExtType::Decimal:
      return "decimal";
    case ExtType::IpAddr:
      return "ipaddr";
    case ExtType::Datetime:
      return "datetime";
    case ExtType::Duration:
      return "duration";
  }
  return "?";
}

namespace {
// Long spellings (deep or wide types) are cut short.
constexpr std::size_t kMaxSpelling = 200;

// Both limits are tested on entry to each type. The outermost type has depth 0, so 33 levels are
// spelled and the next becomes "...". The length limit is soft: a long name is still added whole
// once begun.
void append(std::string& out, const Type& t, int depth) {
  if (depth > 32 || out.size() > kMaxSpelling) {
    out += "...";
    return;
  }
  switch (t.kind) {
    // The singletons print as Bool, so a spelling does not show which of the three kinds it came
    // from.
    case TypeKind::True:
    case TypeKind::False:
    case TypeKind::Bool:
      out += "Bool";
      return;
    case TypeKind::Long:
      out += "Long";
      return;
    case TypeKind::String:
      out += "String";
      return;
    case TypeKind::Entity:
      out += t.name;
      return;
    case TypeKind::Ext:
      out += ext_name(t.ext);
      return;
    case TypeKind::Set:
      out += "Set<";
      append(out, *t.elem, depth + 1);
      out += '>';
      return;
    case TypeKind::Record: {
      out += '{';
      bool first = true;
      for (const auto& [k, a] : t.attrs) {
        // Without this stop, each further attribute would still add its name and a "..." of its
        // own. The closing brace is written either way.
        if (out.size() > kMaxSpelling) {
          out += ", ...";
          break;
        }
        if (!first) out += ", ";
        first = false;
        out += k;
        if (!a.required) out += '?';
        out += ": ";
        append(out, *a.type, depth + 1);
      }
      out += '}';
      return;
    }
  }
}
}  // namespace

std::string to_string(const Type& t) {
  std::string s;
  append(s, t, 0);
  return s;
}

namespace {

// Pairs already joined, so that types sharing parts (common types used many
// times) are not walked once per path.
using LubMemo = std::map<std::pair<const Type*, const Type*>, TypePtr>;

TypePtr lub_rec(const TypePtr& a, const TypePtr& b, LubMemo& memo);

// Both arguments must be of the same kind, Set or Record; the callers check this. The memo's raw
// pointer keys stay valid because the two input types own all their parts during the call.
TypePtr lub_composite(const TypePtr& a, const TypePtr& b, LubMemo& memo) {
  auto key = std::make_pair(a.get(), b.get());
  // A stored nullptr counts as a hit, so a pair without a join is not walked again.
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  TypePtr out;
  if (a->kind == TypeKind::Set) {
    TypePtr e = lub_rec(a->elem, b->elem, memo);
    // Set<True> with Set<False> gives the element Bool, which is not a's element, so a new
    // Set<Bool> is made.
    if (e) out = e == a->elem ? a : Type::set(std::move(e));
  } else if (a->attrs.size() == b->attrs.size()) {
    AttrMap attrs;
    bool same = true, ok = true;
    // Both maps are sorted by name and have equal size, so walking them in step pairs the
    // attributes and ib cannot run past the end. The first differing name proves that the
    // attribute sets differ.
    auto ib = b->attrs.begin();
    for (const auto& [k, at] : a->attrs) {
      if (ib->first != k || ib->second.required != at.required) {
        ok = false;
        break;
      }
      TypePtr t = lub_rec(at.type, ib->second.type, memo);
      if (!t) {
        ok = false;
        break;
      }
      // Compared before the next line moves t away.
      same = same && t == at.type;
      attrs.emplace(k, AttrType{std::move(t), at.required});
      ++ib;
    }
    if (ok) out = same ? a : Type::record(std::move(attrs));
  }
  memo.emplace(key, out);
  return out;
}

TypePtr lub_rec(const TypePtr& a, const TypePtr& b, LubMemo& memo) {
  if (a == b) return a;
  // True with True stays True; True with False, or either with Bool, widens to Bool.
  if (a->is_bool() && b->is_bool()) return a->kind == b->kind ? a : Type::boolean();
  if (a->kind != b->kind) return nullptr;
  switch (a->kind) {
    case TypeKind::Long:
    case TypeKind::String:
      return a;
    case TypeKind::Entity:
      return a->name == b->name ? a : nullptr;
    case TypeKind::Ext:
      return a->ext == b->ext ? a : nullptr;
    case TypeKind::Set:
    case TypeKind::Record:
      return lub_composite(a, b, memo);
    default:
      return nullptr;
  }
}

}  // namespace

// Neither argument may be null unless both are the same pointer. The memo lives for one call only,
// so no address outlasts the types it belongs to.
TypePtr lub(const TypePtr& a, const TypePtr& b) {
  if (a == b) return a;
  if (a->kind == b->kind && (a->kind == TypeKind::Set || a->kind == TypeKind::Record)) {
    LubMemo memo;
    return lub_composite(a, b, memo);
  }
  LubMemo none;
  return lub_rec(a, b, none);
}

}  // namespace cedar::schema
