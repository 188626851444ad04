// Parser and resolver for the human-readable Cedar schema format.
#include "cedar/schema/schema.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "cedar/lexer.hpp"
#include "cedar/text.hpp"

namespace cedar::schema {
namespace {

// ---------------------------------------------------------------------------
// Syntax tree of the text, before names are resolved.

struct RawType {
  enum class Kind : std::uint8_t { Path, Set, Record } kind = Kind::Path;
  std::uint32_t pos = 0;
  std::string path;                     // Path: "A::B"
  std::shared_ptr<const RawType> elem;  // Set
  struct Attr {
    std::string name;
    bool required = true;
    std::shared_ptr<const RawType> type;
    std::uint32_t pos = 0;
  };
  std::vector<Attr> attrs;  // Record
};
using RawTypePtr = std::shared_ptr<const RawType>;

struct RawName {
  std::string name;
  std::uint32_t pos = 0;
};

// One declaration, which may name several types: `entity A, B in [C];` gives the names A and B,
// which share every other field. For an enum only names, is_enum and enum_ids are filled.
struct RawEntity {
  std::vector<RawName> names;
  std::vector<RawName> parents;
  RawTypePtr shape;  // a Record, or nullptr
  RawTypePtr tags;
  bool is_enum = false;
  std::vector<std::string> enum_ids;
};

struct RawActionRef {
  std::optional<std::string> type;  // `Path::"id"`: the path
  std::string id;
  std::uint32_t pos = 0;
};

struct RawAction {
  std::vector<RawName> names;
  std::vector<RawActionRef> parents;
  bool applies_to = false;
  std::uint32_t applies_pos = 0;
  // No value means the key was not written, an engaged empty vector means `[]`; Resolver::run()
  // reports the two differently.
  std::optional<std::vector<RawName>> principals, resources;
  RawTypePtr context;
};

struct RawCommon {
  RawName name;
  RawTypePtr type;
};

struct RawNamespace {
  std::string name;  // "" for declarations outside any namespace
  std::uint32_t pos = 0;
  std::vector<RawEntity> entities;
  std::vector<RawAction> actions;
  std::vector<RawCommon> commons;
};

// ---------------------------------------------------------------------------
// Positions and errors.

class Text {
 public:
  explicit Text(std::string_view s) : src_(s) {}
  std::string_view src() const { return src_; }
  [[noreturn]] void fail(std::uint32_t off, const std::string& msg) const {
    std::uint32_t line, col;
    std::string pos = position_prefix(src_, off, line, col);
    throw SchemaError(pos + msg, line, col);
  }

 private:
  std::string_view src_;
};

// ---------------------------------------------------------------------------
// Parser.

// Words of the policy language that cannot name anything.
bool is_reserved(std::string_view s) {
  return s == "true" || s == "false" || s == "if" || s == "then" || s == "else" || s == "in" || s == "is" ||
         s == "like" || s == "has";
}

// Limits the quoted source text to 40 bytes, so that a long token cannot flood a message: a
// 41-byte name shows as its first 40 bytes and `...`.
std::string quoted(std::string_view s) {
  std::string out = "`";
  out.append(s.substr(0, 40));
  if (s.size() > 40) out += "...";
  return out + "`";
}

// Recursive descent with one token of lookahead. cur_ is the next token not yet consumed; a
// parsing method leaves it on the token after its construct. Errors leave as exceptions through
// t_.fail(), so callers never see a partial result.
class Parser {
 public:
  explicit Parser(const Text& text) : t_(text), lex_(text.src(), Syntax::Schema) { advance(); }

  std::vector<RawNamespace> schema() {
    std::vector<RawNamespace> out;
    // Has to stay at index 0, even when it ends up without declarations: Resolver::declare() skips
    // the namespace checks for that index.
    out.emplace_back();  // the empty namespace
    while (cur_.kind != Tok::End) {
      annotations();
      if (is_word("namespace")) {
        advance();
        RawNamespace ns;
        ns.pos = cur_.begin;
        ns.name = path("namespace name");
        expect(Tok::LBrace, "`{`");
        while (!at(Tok::RBrace)) {
          if (at(Tok::End)) unexpected("`}`");
          annotations();
          declaration(ns);
        }
        advance();
        out.push_back(std::move(ns));
      } else {
        declaration(out.front());
      }
    }
    return out;
  }

 private:
  void advance() {
    cur_ = lex_.next();
    // Lexical errors surface as soon as a token is loaded, so the tests on cur_ elsewhere never
    // meet Tok::Error.
    if (cur_.kind == Tok::Error) t_.fail(cur_.begin, lex_.error());
  }

  bool at(Tok k) const { return cur_.kind == k; }
  bool is_word(std::string_view w) const { return cur_.kind == Tok::Ident && cur_.text == w; }

  [[noreturn]] void unexpected(const char* wanted) const {
    std::string found = cur_.kind == Tok::End ? "end of input" : quoted(cur_.text);
    t_.fail(cur_.begin, "unexpected " + found + ", expected " + wanted);
  }
  void expect(Tok k, const char* wanted) {
    if (!at(k)) unexpected(wanted);
    advance();
  }
  void expect_word(std::string_view w, const char* wanted) {
    if (!is_word(w)) unexpected(wanted);
    advance();
  }

  std::string ident(const char* wanted) {
    if (!at(Tok::Ident)) unexpected(wanted);
    // Quoted names do not pass through here, so a reserved word can still name an action or an
    // attribute as a string: `in` fails, `"in"` is accepted.
    if (is_reserved(cur_.text)) t_.fail(cur_.begin, quoted(cur_.text) + " is a reserved identifier");
    std::string s(cur_.text);
    advance();
    return s;
  }

  std::string string_lit() {
    // Callers check for a string token first; the substr drops its two quotes. advance() comes
    // last because the text and the error position are taken from cur_.
    std::string err;
    auto v = unescape_string(cur_.text.substr(1, cur_.text.size() - 2), err);
    if (!v) t_.fail(cur_.begin, "invalid string literal: " + err);
    advance();
    return *v;
  }

  // IDENT {'::' IDENT}, joined with "::".
  std::string path(const char* wanted) {
    std::string p = ident(wanted);
    while (at(Tok::ColonColon)) {
      advance();
      p += "::";
      p += ident("an identifier");
    }
    return p;
  }

  // Annotations are accepted and dropped; keys must be unique.
  void annotations() {
    // Local to one run of annotations, so the next declaration may use the same keys again. The
    // value is optional: `@a` and `@a("x")` both pass.
    std::set<std::string_view> keys;
    while (at(Tok::At)) {
      advance();
      std::uint32_t kpos = cur_.begin;
      if (!at(Tok::Ident)) unexpected("an annotation name");
      std::string_view key = cur_.text;  // reserved words are fine here
      advance();
      if (!keys.insert(key).second) t_.fail(kpos, "duplicate annotation @" + std::string(key));
      if (at(Tok::LParen)) {
        advance();
        if (!at(Tok::Str)) unexpected("a string literal");
        string_lit();
        expect(Tok::RParen, "`)`");
      }
    }
  }

  void declaration(RawNamespace& ns) {
    // These keywords are matched as plain identifiers and ident() does not refuse them, so `entity
    // entity;` declares a type named `entity`.
    if (is_word("entity")) {
      advance();
      ns.entities.push_back(entity());
    } else if (is_word("action")) {
      advance();
      ns.actions.push_back(action());
    } else if (is_word("type")) {
      advance();
      RawCommon c;
      c.name.pos = cur_.begin;
      c.name.name = ident("a type name");
      expect(Tok::Eq, "`=`");
      c.type = type(0);
      expect(Tok::Semi, "`;`");
      ns.commons.push_back(std::move(c));
    } else if (is_word("namespace")) {
      t_.fail(cur_.begin, "namespaces cannot be nested");
    } else {
      unexpected("`entity`, `action`, `type` or `namespace`");
    }
  }

  RawEntity entity() {
    RawEntity e;
    do {
      // In later rounds cur_ is the comma that continued the loop, and a non-empty names tells
      // those rounds from the first. `A, B` reads A, skips the comma, then reads B.
      if (!e.names.empty()) advance();
      RawName n;
      n.pos = cur_.begin;
      n.name = ident("an entity type name");
      e.names.push_back(std::move(n));
    } while (at(Tok::Comma));
    if (is_word("enum")) {
      advance();
      expect(Tok::LBracket, "`[`");
      // At least one id is needed and a trailing comma is refused: `[]` and `["a",]` both reach
      // the string check with cur_ on `]`.
      for (;;) {
        if (!at(Tok::Str)) unexpected("a string literal");
        e.enum_ids.push_back(string_lit());
        if (!at(Tok::Comma)) break;
        advance();
      }
      expect(Tok::RBracket, "`]`");
      e.is_enum = true;
      expect(Tok::Semi, "`;`");
      return e;
    }
    if (is_word("in")) {
      advance();
      e.parents = type_list();
    }
    // The `=` is optional, but a record must follow once it is written: `entity A = {};` and
    // `entity A {};` mean the same, `entity A = ;` fails.
    if (at(Tok::Eq)) {
      advance();
      if (!at(Tok::LBrace)) unexpected("`{`");
    }
    if (at(Tok::LBrace)) e.shape = record(0);
    if (is_word("tags")) {
      advance();
      e.tags = type(0);
    }
    expect(Tok::Semi, "`;`");
    return e;
  }

  // EntType | '[' [EntType {',' EntType}] ']'
  std::vector<RawName> type_list() {
    std::vector<RawName> out;
    auto one = [&] {
      RawName n;
      n.pos = cur_.begin;
      n.name = path("an entity type name");
      out.push_back(std::move(n));
    };
    // A lone name counts as a list of one. `[]` yields an empty list, which is fine for entity
    // parents but refused for principals and resources in Resolver::run().
    if (!at(Tok::LBracket)) {
      one();
      return out;
    }
    advance();
    if (!at(Tok::RBracket)) {
      one();
      while (at(Tok::Comma)) {
        advance();
        one();
      }
    }
    expect(Tok::RBracket, "`]`");
    return out;
  }

  RawActionRef action_ref() {
    RawActionRef r;
    r.pos = cur_.begin;
    if (at(Tok::Str)) {
      r.id = string_lit();
      return r;
    }
    // Components are collected until a string shows that they were a type. `App::Action::"view"`
    // ends with type `App::Action` and id `view`; a bare `view` is an id without a type;
    // `App::view` has no string and is refused by the colon test below.
    std::string p = ident("an action name");
    while (at(Tok::ColonColon)) {
      advance();
      if (at(Tok::Str)) {
        r.type = p;
        r.id = string_lit();
        return r;
      }
      p += "::";
      p += ident("an identifier or a string literal");
    }
    if (p.find(':') != std::string::npos)
      t_.fail(r.pos, "expected an action name or `Type::\"id\"`, found " + quoted(p));
    r.id = p;
    return r;
  }

  RawAction action() {
    RawAction a;
    do {
      if (!a.names.empty()) advance();
      RawName n;
      n.pos = cur_.begin;
      if (at(Tok::Str))
        n.name = string_lit();
      else
        n.name = ident("an action name");
      a.names.push_back(std::move(n));
    } while (at(Tok::Comma));
    if (is_word("in")) {
      advance();
      if (at(Tok::LBracket)) {
        advance();
        a.parents.push_back(action_ref());
        while (at(Tok::Comma)) {
          advance();
          a.parents.push_back(action_ref());
        }
        expect(Tok::RBracket, "`]`");
      } else {
        a.parents.push_back(action_ref());
      }
    }
    if (is_word("appliesTo")) {
      a.applies_to = true;
      a.applies_pos = cur_.begin;
      advance();
      expect(Tok::LBrace, "`{`");
      // Keys may come in any order, and a trailing comma is accepted because the loop tests for
      // `}` again after it. Missing keys are left to Resolver::run().
      while (!at(Tok::RBrace)) {
        std::uint32_t kpos = cur_.begin;
        std::string key = ident("`principal`, `resource` or `context`");
        expect(Tok::Colon, "`:`");
        if (key == "principal" || key == "resource") {
          // A reference into a, so the assignment below fills the chosen field. A value already
          // present means the key was repeated, even if its list was empty.
          auto& slot = key == "principal" ? a.principals : a.resources;
          if (slot) t_.fail(kpos, "duplicate `" + key + "` declaration");
          slot = type_list();
        } else if (key == "context") {
          if (a.context) t_.fail(kpos, "duplicate `context` declaration");
          // Only a record or a name can be written here, not `Set<...>`. Whether a name stands for
          // a record is known once types are resolved.
          a.context = at(Tok::LBrace) ? record(0) : path_type();
        } else {
          t_.fail(kpos, "unexpected " + quoted(key) + ", expected `principal`, `resource` or `context`");
        }
        if (!at(Tok::Comma)) break;
        advance();
      }
      expect(Tok::RBrace, "`}`");
    }
    // `attributes {}`: an empty attribute list, accepted for compatibility.
    if (is_word("attributes")) {
      advance();
      expect(Tok::LBrace, "`{`");
      expect(Tok::RBrace, "`}`");
    }
    expect(Tok::Semi, "`;`");
    return a;
  }

  RawTypePtr path_type() {
    auto t = std::make_shared<RawType>();
    t->pos = cur_.begin;
    t->path = path("a type");
    return t;
  }

  RawTypePtr type(int depth) {
    // Bounds the recursion, so that deep input ends in an error and not in stack exhaustion. Each
    // set or record adds one level: in `Set<{a: Long}>` the set is at 0, the record at 1 and Long
    // at 2.
    if (depth > kMaxTypeNesting) t_.fail(cur_.begin, "types are nested too deeply");
    if (at(Tok::LBrace)) return record(depth);
    if (is_word("Set")) {
      auto t = std::make_shared<RawType>();
      t->pos = cur_.begin;
      advance();
      // `Set` builds a set type only when `<` follows. Otherwise it starts an ordinary name, such
      // as an entity type called `Set` or the path `Set::Item`. Its token is already consumed, so
      // the loop of path() is repeated here.
      if (at(Tok::Lt)) {
        advance();
        t->kind = RawType::Kind::Set;
        t->elem = type(depth + 1);
        expect(Tok::Gt, "`>`");
        return t;
      }
      t->path = "Set";
      while (at(Tok::ColonColon)) {
        advance();
        t->path += "::";
        t->path += ident("an identifier");
      }
      return t;
    }
    if (!at(Tok::Ident)) unexpected("a type");
    return path_type();
  }

  RawTypePtr record(int depth) {
    if (depth > kMaxTypeNesting) t_.fail(cur_.begin, "types are nested too deeply");
    auto t = std::make_shared<RawType>();
    t->kind = RawType::Kind::Record;
    t->pos = cur_.begin;
    expect(Tok::LBrace, "`{`");
    // As in appliesTo, a trailing comma is accepted. Repeated names are kept in source order,
    // which resolve() depends on.
    while (!at(Tok::RBrace)) {
      annotations();
      RawType::Attr a;
      a.pos = cur_.begin;
      if (at(Tok::Str))
        a.name = string_lit();
      else
        a.name = ident("an attribute name or `}`");
      if (at(Tok::Question)) {
        advance();
        a.required = false;
      }
      expect(Tok::Colon, "`:`");
      a.type = type(depth + 1);
      t->attrs.push_back(std::move(a));
      if (!at(Tok::Comma)) break;
      advance();
    }
    expect(Tok::RBrace, "`}` or `,`");
    return t;
  }

  // Held by reference, so the Text must outlive the parser.
  const Text& t_;
  Lexer lex_;
  Token cur_;
};

// ---------------------------------------------------------------------------
// Name resolution.

std::string qualify(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "::" + name; }

bool is_reserved_type_name(std::string_view s) {
  return s == "Bool" || s == "Boolean" || s == "Entity" || s == "Extension" || s == "Long" || s == "Record" ||
         s == "Set" || s == "String";
}

bool has_cedar_component(std::string_view path) {
  // Compares whole components, not substrings. For `A::__cedar` the first round tests `A` (start
  // 0, end 1); the second starts at 3, finds no further `::` and tests `__cedar`, giving true.
  // `__cedarx` gives false.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find("::", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "__cedar") return true;
    if (end == std::string_view::npos) return false;
    start = end + 2;
  }
}

std::optional<TypePtr> builtin(std::string_view name) {
  if (name == "Long") return Type::long_();
  if (name == "String") return Type::string();
  if (name == "Bool") return Type::boolean();
  if (name == "decimal") return Type::extension(ExtType::Decimal);
  if (name == "ipaddr") return Type::extension(ExtType::IpAddr);
  if (name == "datetime") return Type::extension(ExtType::Datetime);
  if (name == "duration") return Type::extension(ExtType::Duration);
  return std::nullopt;
}

// Turns the raw tree into a Schema. declare() fills the name tables first, so a declaration may
// refer to a later one; run() then resolves types, entities and actions, and closes each hierarchy
// once its direct parents are known. run() works once per object: the tables persist, and a second
// call would report the declared names as duplicates.
class Resolver {
 public:
  Resolver(const Text& text, std::vector<RawNamespace> nss) : t_(text), nss_(std::move(nss)) {}

  Schema run() {
    declare();
    // Every common type must resolve, used or not.
    for (const auto& ns : nss_)
      for (const auto& c : ns.commons) {
        // A reference made up for the definition, by full name and without a namespace, so that
        // candidates() yields that one name. The result is dropped: the call is there to store the
        // type in commons_ and to report undeclared names and cycles.
        RawType ref;
        ref.pos = c.name.pos;
        ref.path = qualify(ns.name, c.name.name);
        resolve(ref, "", 0);
      }
    // A declaration of many names is copied once per name: bound the total.
    std::size_t copies = 0;
    // Counted before any copy is made: 1000 names with 3 parents and no attributes add 1000 * (1 +
    // 3) = 4000.
    for (const auto& ns : nss_) {
      for (const auto& e : ns.entities)
        copies += e.names.size() * (1 + e.parents.size() + e.enum_ids.size() + (e.shape ? e.shape->attrs.size() : 0));
      for (const auto& a : ns.actions)
        copies += a.names.size() * (1 + a.parents.size() + (a.principals ? a.principals->size() : 0) +
                                    (a.resources ? a.resources->size() : 0));
    }
    if (copies > kMaxAncestorPairs) t_.fail(0, "the schema is too large");
    Schema s;
    // Entity types.
    for (const auto& ns : nss_) {
      for (const auto& e : ns.entities) {
        // Built once per declaration, then copied for each name with only info.name changed.
        // ancestors holds just the direct parents until close_entity_ancestors() runs.
        EntityTypeInfo info;
        info.is_enum = e.is_enum;
        info.enum_ids = e.enum_ids;
        info.enum_set.insert(e.enum_ids.begin(), e.enum_ids.end());
        if (e.shape) info.attrs = resolve(*e.shape, ns.name, 0)->attrs;
        if (e.tags) info.tags = resolve(*e.tags, ns.name, 0);
        for (const auto& p : e.parents) info.ancestors.insert(entity_ref(p, ns.name));
        for (const auto& n : e.names) {
          info.name = qualify(ns.name, n.name);
          s.entity_types.emplace(info.name, info);
        }
      }
    }
    close_entity_ancestors(s);
    // Actions.
    std::vector<std::vector<ActionKey>> parents;
    // Direct parents go to parents at the index their action gets in s.actions. declare() walks
    // the actions in the same order, so action_pos_ lines up with both; reordering one loop alone
    // would break close_action_ancestors().
    for (const auto& ns : nss_) {
      for (const auto& a : ns.actions) {
        const RawName& first = a.names.front();
        ActionInfo info;
        if (a.applies_to) {
          if (!a.principals) t_.fail(a.applies_pos, "missing `principal` declaration in `appliesTo`");
          if (!a.resources) t_.fail(a.applies_pos, "missing `resource` declaration in `appliesTo`");
          if (a.principals->empty())
            t_.fail(first.pos, "`principal` in `appliesTo` of " + quoted(first.name) + " is `[]`");
          if (a.resources->empty())
            t_.fail(first.pos, "`resource` in `appliesTo` of " + quoted(first.name) + " is `[]`");
          info.principals = unique_refs(*a.principals, ns.name);
          info.resources = unique_refs(*a.resources, ns.name);
        }
        if (a.context) {
          // A named context may resolve to something else, for instance an entity type, so its
          // kind is tested after resolution.
          info.context = resolve(*a.context, ns.name, 0);
          if (info.context->kind != TypeKind::Record)
            t_.fail(a.context->pos, "the context type must be a record, not " + to_string(*info.context));
        } else {
          info.context = Type::record({});
        }
        std::vector<ActionKey> ps;
        // action_ref() returns only declared keys, so the later action_index.at() finds each of
        // them.
        for (const auto& r : a.parents) ps.push_back(action_ref(r, ns.name));
        for (const auto& n : a.names) {
          info.uid = EntityUID(qualify(ns.name, "Action"), n.name);
          parents.push_back(ps);
          s.action_index.emplace(ActionKey(info.uid.type, info.uid.id), s.actions.size());
          s.action_types[info.uid.type];
          s.actions.push_back(info);
        }
      }
    }
    close_action_ancestors(s, parents);
    return s;
  }

 private:
  // busy is true while the body is being resolved; afterwards resolved holds the result for reuse.
  // raw points into nss_, which must not change after declare(). ns is the declaring namespace:
  // names in the body are looked up there, whoever uses the type.
  struct CommonDef {
    const RawCommon* raw;
    std::string ns;
    TypePtr resolved;
    bool busy = false;
  };

  void declare() {
    std::set<std::string> ns_names;
    for (std::size_t i = 0; i < nss_.size(); ++i) {
      const auto& ns = nss_[i];
      // Index 0 has no name to check. For the others a second block with the same name is an
      // error, not a continuation of the first.
      if (i > 0) {
        if (has_cedar_component(ns.name)) t_.fail(ns.pos, "the namespace `__cedar` is reserved");
        if (!ns_names.insert(ns.name).second) t_.fail(ns.pos, "duplicate namespace " + quoted(ns.name));
      }
      for (const auto& e : ns.entities) {
        for (const auto& n : e.names) {
          check_name(n, "entity type");
          if (n.name == "Action")
            t_.fail(n.pos, "`Action` is the type of actions and cannot be declared as an entity type");
          std::string full = qualify(ns.name, n.name);
          if (!entities_.insert(full).second) t_.fail(n.pos, "duplicate entity type " + quoted(full));
        }
      }
      for (const auto& c : ns.commons) {
        check_name(c.name, "common type");
        if (is_reserved_type_name(c.name.name))
          t_.fail(c.name.pos, "the name " + quoted(c.name.name) + " is reserved and cannot name a common type");
        std::string full = qualify(ns.name, c.name.name);
        // Tested against common types only, so an entity type may have the same full name.
        // resolve() then picks the common type, while entity_ref() finds the entity type.
        if (commons_.count(full)) t_.fail(c.name.pos, "duplicate common type " + quoted(full));
        commons_.emplace(full, CommonDef{&c, ns.name, nullptr});
      }
      for (const auto& a : ns.actions) {
        for (const auto& n : a.names) {
          if (!action_keys_.insert(ActionKey(qualify(ns.name, "Action"), n.name)).second)
            t_.fail(n.pos, "duplicate action " + quote_string(n.name));
          action_pos_.push_back(n.pos);
        }
      }
    }
    // A declaration in a namespace may not shadow one in the empty namespace.
    for (std::size_t i = 1; i < nss_.size(); ++i) {
      const auto& ns = nss_[i];
      auto check = [&](const RawName& n, const char* what) {
        // Probing with the unqualified name can match only declarations of the empty namespace,
        // because names from other namespaces are stored with `::`.
        if (entities_.count(n.name) || commons_.count(n.name))
          t_.fail(n.pos, std::string("the ") + what + " " + quoted(qualify(ns.name, n.name)) +
                             " shadows the declaration of " + quoted(n.name) + " outside any namespace");
      };
      for (const auto& e : ns.entities)
        for (const auto& n : e.names) check(n, "entity type");
      for (const auto& c : ns.commons) check(c.name, "common type");
    }
  }

  void check_name(const RawName& n, const char*) const {
    if (n.name == "__cedar") t_.fail(n.pos, "the name `__cedar` is reserved");
  }

  // Appends the names not seen yet, keeping their order.
  std::vector<std::string> unique_refs(const std::vector<RawName>& refs, const std::string& ns) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : refs) {
      // Duplicates are judged after resolution: in namespace `App` with its own `User`, `[User,
      // App::User]` gives `App::User` once.
      std::string n = entity_ref(r, ns);
      if (seen.insert(n).second) out.push_back(std::move(n));
    }
    return out;
  }

  // Candidate full names of a reference written in namespace `ns`: an
  // unqualified name means the namespace's own declaration, else the one
  // outside any namespace.
  static std::vector<std::string> candidates(const std::string& path, const std::string& ns) {
    // In namespace `App`, `User` gives `App::User` and then `User`, in order of preference.
    // `Lib::User` gives only itself, as a path with `::` is taken as a full name.
    if (path.find("::") == std::string::npos && !ns.empty()) return {ns + "::" + path, path};
    return {path};
  }

  std::string entity_ref(const RawName& r, const std::string& ns) const {
    if (has_cedar_component(r.name)) t_.fail(r.pos, quoted(r.name) + " is not an entity type");
    for (const auto& c : candidates(r.name, ns))
      if (entities_.count(c)) return c;
    t_.fail(r.pos, "undeclared entity type " + quoted(r.name));
  }

  ActionKey action_ref(const RawActionRef& r, const std::string& ns) const {
    // Without a type only the Action type of the same namespace is searched. With one the usual
    // fallback applies: inside `App`, `Action::"x"` tries `App::Action`, then `Action`.
    std::vector<std::string> types = r.type ? candidates(*r.type, ns) : std::vector<std::string>{qualify(ns, "Action")};
    for (const auto& t : types)
      if (action_keys_.count(ActionKey(t, r.id))) return ActionKey(t, r.id);
    std::string shown = (r.type ? *r.type : qualify(ns, "Action")) + "::" + quote_string(r.id);
    t_.fail(r.pos, "undeclared action " + shown);
  }

  TypePtr resolve(const RawType& t, const std::string& ns, int depth) {
    // depth also grows through references to common types. The parser limits each definition
    // separately, so a long chain of definitions is stopped only here.
    if (depth > 4 * kMaxTypeNesting) t_.fail(t.pos, "types are nested too deeply");
    switch (t.kind) {
      case RawType::Kind::Set:
        return Type::set(resolve(*t.elem, ns, depth + 1));
      case RawType::Kind::Record: {
        AttrMap attrs;
        // A repeated attribute: the last declaration counts.
        for (const auto& a : t.attrs)
          attrs.insert_or_assign(a.name, AttrType{resolve(*a.type, ns, depth + 1), a.required});
        return Type::record(std::move(attrs));
      }
      case RawType::Kind::Path:
        break;
    }
    const std::string& p = t.path;
    // The prefix reaches the builtin even when a declaration uses the same name; 9 is the length
    // of `__cedar::`.
    if (p.rfind("__cedar::", 0) == 0) {
      if (auto b = builtin(std::string_view(p).substr(9))) return *b;
      t_.fail(t.pos, "unknown builtin type " + quoted(p));
    }
    if (has_cedar_component(p)) t_.fail(t.pos, "the namespace `__cedar` is reserved");
    for (const auto& c : candidates(p, ns)) {
      auto it = commons_.find(c);
      if (it != commons_.end()) {
        CommonDef& d = it->second;
        if (d.resolved) return d.resolved;
        if (d.busy) t_.fail(t.pos, "cycle in the definition of common type " + quoted(c));
        // Meeting a busy definition again means that it contains itself. With `type A = Set<B>;
        // type B = A;`, resolving A marks A and B busy, and the path `A` inside B then fails. d
        // stays valid through the recursion, because commons_ gets no insertions after declare().
        d.busy = true;
        TypePtr r = resolve(*d.raw->type, d.ns, depth + 1);
        d.busy = false;
        d.resolved = r;
        return r;
      }
      if (entities_.count(c)) return Type::entity(c);
    }
    // Builtins come last, so a declared common type `decimal` hides the extension type of that
    // name.
    if (p.find("::") == std::string::npos)
      if (auto b = builtin(p)) return *b;
    t_.fail(t.pos, "undeclared type " + quoted(p));
  }

  // The closure of a long chain is quadratic in size; past this many
  // (type, ancestor) pairs the schema is refused.
  static constexpr std::size_t kMaxAncestorPairs = 4'000'000;

  void close_entity_ancestors(Schema& s) const {
    std::map<std::string, std::set<std::string>> direct;
    for (const auto& [name, info] : s.entity_types) direct[name] = info.ancestors;
    std::size_t pairs = 0;
    for (auto& [name, info] : s.entity_types) {
      // Walks upwards from the direct parents. With A in B and B in C, A starts from {B}; popping
      // B adds C, giving {B, C}. Only newly inserted names are queued, so the walk also ends on a
      // cycle. Cycles are accepted here, and a type on one becomes its own ancestor.
      std::vector<std::string> todo(info.ancestors.begin(), info.ancestors.end());
      while (!todo.empty()) {
        std::string n = std::move(todo.back());
        todo.pop_back();
        for (const auto& p : direct[n])
          if (info.ancestors.insert(p).second) todo.push_back(p);
      }
      pairs += info.ancestors.size();
      if (pairs > kMaxAncestorPairs) t_.fail(0, "the entity type hierarchy is too large");
    }
  }

  void close_action_ancestors(Schema& s, const std::vector<std::vector<ActionKey>>& parents) const {
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < s.actions.size(); ++i) {
      auto& info = s.actions[i];
      ActionKey self(info.uid.type, info.uid.id);
      std::vector<ActionKey> todo = parents[i];
      while (!todo.empty()) {
        ActionKey k = std::move(todo.back());
        todo.pop_back();
        // Unlike entity types, actions may not form cycles. One that does not include this action
        // is stopped by the insert test below and is reported when the outer loop reaches one of
        // its members.
        if (k == self) t_.fail(action_pos_[i], "cycle in the action hierarchy at " + info.uid.to_string());
        if (!info.ancestors.insert(k).second) continue;
        for (const auto& p : parents[s.action_index.at(k)]) todo.push_back(p);
      }
      // Keeps only the types of the ancestors, merged over the actions of this type, which is what
      // descendant_type() looks up.
      for (const auto& a : info.ancestors) s.action_types[info.uid.type].insert(a.first);
      pairs += info.ancestors.size();
      if (pairs > kMaxAncestorPairs) t_.fail(action_pos_[i], "the action hierarchy is too large");
    }
  }

  const Text& t_;
  std::vector<RawNamespace> nss_;
  std::set<std::string> entities_;
  std::map<std::string, CommonDef> commons_;
  std::set<ActionKey> action_keys_;
  std::vector<std::uint32_t> action_pos_;  // of each action name, in declaration order
};

}  // namespace

// A type counts as its own descendant, declared or not. Entity types are tried first, then action
// types; a name found in neither table gives false unless a equals b.
bool Schema::descendant_type(std::string_view a, std::string_view b) const {
  if (a == b) return true;
  if (const auto* e = entity_type(a)) return e->ancestors.count(std::string(b)) > 0;
  auto it = action_types.find(a);
  return it != action_types.end() && it->second.count(std::string(b)) > 0;
}

Schema parse_schema(std::string_view text) {
  // p and r hold t by reference, and t only views the caller's text, so both must stay alive until
  // run() returns.
  Text t(text);
  // Positions are 32-bit offsets, so a longer text is refused before the lexer starts.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) t.fail(0, "input too long");
  Parser p(t);
  Resolver r(t, p.schema());
  return r.run();
}

}  // namespace cedar::schema
