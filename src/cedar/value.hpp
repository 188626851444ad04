// Runtime values of the Cedar evaluator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/ext/datetime.hpp"
#include "cedar/ext/decimal.hpp"
#include "cedar/ext/ipaddr.hpp"

namespace cedar {

enum class ValueKind : std::uint8_t { Bool, Long, String, Entity, Set, Record, Ext };
enum class ExtKind : std::uint8_t { Decimal, IpAddr, Datetime, Duration };

struct ExtValue {
  std::variant<ext::Decimal, ext::IpAddr, ext::Datetime, ext::Duration> v;
  ExtKind kind() const { return static_cast<ExtKind>(v.index()); }
};

class Value;
using SetData = std::vector<Value>;                            // sorted, no duplicates
using RecordData = std::map<std::string, Value, std::less<>>;  // by member name

// A value is small (32 bytes): scalars inline, everything else shared and
// immutable, so copies only touch a reference count.
class Value {
 public:
  Value() = default;
  static Value boolean(bool b) {
    Value v;
    v.kind_ = ValueKind::Bool;
    v.n_ = b;
    return v;
  }
  static Value integer(std::int64_t l) {
    Value v;
    v.kind_ = ValueKind::Long;
    v.n_ = l;
    return v;
  }
  static Value string(std::shared_ptr<const std::string> s) { return Value(ValueKind::String, std::move(s)); }
  static Value string(std::string s) { return string(std::make_shared<const std::string>(std::move(s))); }
  static Value entity(EntityUIDPtr u) { return Value(ValueKind::Entity, std::move(u)); }
  static Value entity(EntityUID u) { return entity(std::make_shared<const EntityUID>(std::move(u))); }
  // Sorts and removes duplicates.
  static Value set(SetData elems);
  static Value record(RecordData r) {
    return Value(ValueKind::Record, std::make_shared<const RecordData>(std::move(r)));
  }
  static Value extension(ExtValue e) { return Value(ValueKind::Ext, std::make_shared<const ExtValue>(std::move(e))); }

  ValueKind kind() const { return kind_; }
  bool as_bool() const { return n_ != 0; }
  std::int64_t as_long() const { return n_; }
  const std::string& as_string() const { return *static_cast<const std::string*>(p_.get()); }
  const EntityUID& as_entity() const { return *static_cast<const EntityUID*>(p_.get()); }
  const SetData& as_set() const { return *static_cast<const SetData*>(p_.get()); }
  const RecordData& as_record() const { return *static_cast<const RecordData*>(p_.get()); }
  const ExtValue& as_ext() const { return *static_cast<const ExtValue*>(p_.get()); }

  bool operator==(const Value& o) const { return compare(*this, o) == 0; }
  // A total order over all values (kind first); used for sets.
  static int compare(const Value& a, const Value& b);

  // Cedar text form, e.g. `User::"alice"`, `[1, 2]`, `decimal("1.5")`.
  std::string to_string() const;

 private:
  Value(ValueKind k, std::shared_ptr<const void> p) : kind_(k), p_(std::move(p)) {}
  ValueKind kind_ = ValueKind::Bool;
  std::int64_t n_ = 0;
  std::shared_ptr<const void> p_;
};

// Name of a kind for type errors: "bool", "long", "string", "entity", "set",
// "record", or the extension type ("decimal", "ipaddr", "datetime", "duration").
std::string type_name(const Value& v);

}  // namespace cedar
