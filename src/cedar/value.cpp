/*
 * Puts runtime values into one total order and renders them as text. Set construction sorts and
 * deduplicates with that order, and comparing two sets relies on the result, since equal sets then
 * hold equal elements at equal positions. Comparison and rendering both recurse through sets and
 * records, while extension values go to a helper of their own for ordering. Nothing here changes a
 * value once it is built.
 */
#include "cedar/value.hpp"

#include <algorithm>

#include "cedar/text.hpp"

namespace cedar {

// Sorting puts equal elements side by side, which std::unique needs to drop repeats: 2, 1, 2
// becomes 1, 2, 2 and then 1, 2. Both lambdas must use the same order, or duplicates could
// survive.
Value Value::set(SetData elems) {
  std::sort(elems.begin(), elems.end(), [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  elems.erase(
      std::unique(elems.begin(), elems.end(), [](const Value& a, const Value& b) { return compare(a, b) == 0; }),
      elems.end());
  return Value(ValueKind::Set, std::make_shared<const SetData>(std::move(elems)));
}

namespace {

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_ext(const ExtValue& a, const ExtValue& b) {
  // Past this check both variants hold the same alternative, so the std::get calls below cannot
  // throw.
  if (a.kind() != b.kind()) return cmp3(a.kind(), b.kind());
  switch (a.kind()) {
    case ExtKind::Decimal:
      return cmp3(std::get<ext::Decimal>(a.v).scaled, std::get<ext::Decimal>(b.v).scaled);
    case ExtKind::Datetime:
      return cmp3(std::get<ext::Datetime>(a.v).ms, std::get<ext::Datetime>(b.v).ms);
    case ExtKind::Duration:
      return cmp3(std::get<ext::Duration>(a.v).ms, std::get<ext::Duration>(b.v).ms);
    case ExtKind::IpAddr: {
      const auto& x = std::get<ext::IpAddr>(a.v);
      const auto& y = std::get<ext::IpAddr>(b.v);
      // Addresses with v4 set sort first, so addr is compared only within one family; prefix
      // breaks the remaining ties.
      if (x.v4 != y.v4) return x.v4 ? -1 : 1;
      if (int c = cmp3(x.addr, y.addr)) return c;
      return cmp3(x.prefix, y.prefix);
    }
  }
  return 0;
}

}  // namespace

int Value::compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return cmp3(a.kind_, b.kind_);
  switch (a.kind_) {
    case ValueKind::Bool:
    // Bools share n_ with longs, as 0 or 1, so false sorts before true.
    case ValueKind::Long:
      return cmp3(a.n_, b.n_);
    case ValueKind::String:
      if (a.p_ == b.p_) return 0;
      return a.as_string().compare(b.as_string()) < 0 ? -1 : (a.as_string() == b.as_string() ? 0 : 1);
    case ValueKind::Entity: {
      if (a.p_ == b.p_) return 0;
      const EntityUID& x = a.as_entity();
      const EntityUID& y = b.as_entity();
      if (int c = x.type.compare(y.type)) return c < 0 ? -1 : 1;
      int c = x.id.compare(y.id);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case ValueKind::Set: {
      // Copies share their payload, so the same pointer means equal without walking the elements.
      if (a.p_ == b.p_) return 0;
      const SetData& x = a.as_set();
      const SetData& y = b.as_set();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = compare(x[i], y[i])) return c;
      // Reached when one set is a prefix of the other: [1, 2] against [1, 2, 3] gives -1. Size
      // doesn't count earlier, so [1, 9] sorts before [2].
      return cmp3(x.size(), y.size());
    }
    case ValueKind::Record: {
      if (a.p_ == b.p_) return 0;
      const RecordData& x = a.as_record();
      const RecordData& y = b.as_record();
      auto i = x.begin();
      auto j = y.begin();
      // Both maps iterate in name order, so the first differing pair decides, name before value:
      // {"a": 5} sorts before {"b": 1}.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = i->first.compare(j->first)) return c < 0 ? -1 : 1;
        if (int c = compare(i->second, j->second)) return c;
      }
      return cmp3(x.size(), y.size());
    }
    case ValueKind::Ext:
      if (a.p_ == b.p_) return 0;
      return compare_ext(a.as_ext(), b.as_ext());
  }
  return 0;
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Long:
      return "long";
    case ValueKind::String:
      return "string";
    case ValueKind::Entity:
      // Unlike the other kinds, an entity's text depends on its value, as it includes the entity
      // type.
      return "(entity of type `" + v.as_entity().type + "`)";
    case ValueKind::Set:
      return "set";
    case ValueKind::Record:
      return "record";
    case ValueKind::Ext:
      switch (v.as_ext().kind()) {
        case ExtKind::Decimal:
          return "decimal";
        case ExtKind::IpAddr:
          return "ipaddr";
        case ExtKind::Datetime:
          return "datetime";
        case ExtKind::Duration:
          return "duration";
      }
  }
  return "value";
}

std::string Value::to_string() const {
  switch (kind_) {
    case ValueKind::Bool:
      return n_ ? "true" : "false";
    case ValueKind::Long:
      return std::to_string(n_);
    case ValueKind::String:
      return quote_string(as_string());
    case ValueKind::Entity:
      return as_entity().to_string();
    case ValueKind::Set: {
      std::string s = "[";
      bool first = true;
      // Elements come out in sorted order, not as first given: a set built from 2, 1, 2 prints as
      // [1, 2].
      for (const auto& e : as_set()) {
        if (!first) s += ", ";
        first = false;
        s += e.to_string();
      }
      return s + "]";
    }
    case ValueKind::Record: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, e] : as_record()) {
        if (!first) s += ", ";
        first = false;
        s += quote_string(k) + ": " + e.to_string();
      }
      return s + "}";
    }
    case ValueKind::Ext: {
      const ExtValue& x = as_ext();
      switch (x.kind()) {
        case ExtKind::Decimal:
          return "decimal(" + quote_string(std::get<ext::Decimal>(x.v).to_string()) + ")";
        case ExtKind::IpAddr:
          return "ip(" + quote_string(std::get<ext::IpAddr>(x.v).to_string()) + ")";
        case ExtKind::Datetime:
          return "datetime(" + quote_string(std::get<ext::Datetime>(x.v).to_string()) + ")";
        case ExtKind::Duration:
          return "duration(" + quote_string(std::get<ext::Duration>(x.v).to_string()) + ")";
      }
    }
  }
  return "";
}

}  // namespace cedar
