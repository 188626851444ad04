// Cedar schemas in the human-readable format.
//
// parse_schema() reads the text and resolves every name: entity types,
// actions with their groups and `appliesTo`, common types (inlined), and the
// transitive ancestors of entity types and actions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/schema/types.hpp"

namespace cedar::schema {

// A malformed or inconsistent schema. what() is "line:column: message"
// (1-based, column in bytes) for the place the problem was found.
class SchemaError : public std::runtime_error {
 public:
  SchemaError(const std::string& what, std::uint32_t line, std::uint32_t column)
      : std::runtime_error(what), line(line), column(column) {}
  std::uint32_t line, column;
};

// Most deeply nested types (`Set<...>`, records) accepted.
inline constexpr int kMaxTypeNesting = 64;

struct EntityTypeInfo {
  std::string name;                 // "Ns::Type"
  AttrMap attrs;                    // the shape
  TypePtr tags;                     // nullptr: no tags
  std::set<std::string> ancestors;  // transitive parent types
  bool is_enum = false;
  std::vector<std::string> enum_ids;  // is_enum: the declared ids, in order
  std::set<std::string, std::less<>> enum_set;

  // Whether an entity of this type may have this id.
  bool allows_id(std::string_view id) const { return !is_enum || enum_set.count(id) > 0; }
};

using ActionKey = std::pair<std::string, std::string>;  // (type, id)

struct ActionInfo {
  EntityUID uid;                        // type "Ns::Action"
  std::vector<std::string> principals;  // declaration order, unique
  std::vector<std::string> resources;
  TypePtr context;                // a record type
  std::set<ActionKey> ancestors;  // transitive action groups
};

struct Schema {
  std::map<std::string, EntityTypeInfo, std::less<>> entity_types;
  std::vector<ActionInfo> actions;  // declaration order
  std::map<ActionKey, std::size_t> action_index;
  // Action entity types ("Action", "Ns::Action") with the action types that
  // their actions are (transitively) members of.
  std::map<std::string, std::set<std::string>, std::less<>> action_types;

  const EntityTypeInfo* entity_type(std::string_view name) const {
    auto it = entity_types.find(name);
    return it == entity_types.end() ? nullptr : &it->second;
  }
  const ActionInfo* action(std::string_view type, std::string_view id) const {
    auto it = action_index.find(ActionKey(std::string(type), std::string(id)));
    return it == action_index.end() ? nullptr : &actions[it->second];
  }
  bool is_action_type(std::string_view name) const { return action_types.find(name) != action_types.end(); }
  // Whether entities of type `a` can be members of entities of type `b`
  // (also when a == b).
  bool descendant_type(std::string_view a, std::string_view b) const;
};

// Parses and resolves a schema; throws SchemaError.
Schema parse_schema(std::string_view text);

}  // namespace cedar::schema
