// Types of the Cedar validator, shared by the schema and the type checker.
//
// Schema attributes use Bool; the checker also gives expressions the
// singleton types True and False. Records are closed (no other attributes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace cedar::schema {

enum class TypeKind : std::uint8_t { True, False, Bool, Long, String, Entity, Set, Record, Ext };
enum class ExtType : std::uint8_t { Decimal, IpAddr, Datetime, Duration };

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct AttrType {
  TypePtr type;
  bool required = true;
};
using AttrMap = std::map<std::string, AttrType, std::less<>>;

struct Type {
  TypeKind kind = TypeKind::Bool;
  ExtType ext = ExtType::Decimal;  // Ext
  std::string name;                // Entity: the type name ("Ns::Type")
  TypePtr elem;                    // Set
  AttrMap attrs;                   // Record

  static TypePtr boolean();  // Bool
  static TypePtr singleton(bool b);
  static TypePtr long_();
  static TypePtr string();
  static TypePtr entity(std::string name);
  static TypePtr set(TypePtr elem);
  static TypePtr record(AttrMap attrs);
  static TypePtr extension(ExtType e);

  bool is_bool() const { return kind == TypeKind::True || kind == TypeKind::False || kind == TypeKind::Bool; }
};

// Cedar spelling: "Long", "Set<String>", "{a: Long, b?: Bool}", "User", "ipaddr".
std::string to_string(const Type& t);
const char* ext_name(ExtType e);

// The least upper bound in strict mode: Bool types join; sets join by element;
// records need the same attributes with the same optionality; any other
// types only with themselves (distinct entity types have none). nullptr when
// there is none.
TypePtr lub(const TypePtr& a, const TypePtr& b);

}  // namespace cedar::schema
