// Reading the Cedar JSON formats of values, entity UIDs, entities and contexts.
#pragma once

#include <stdexcept>

#include <boost/json/value.hpp>

#include "cedar/entities.hpp"
#include "cedar/value.hpp"

namespace cedar {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value: bool, integer (64-bit), string, array (set), object (record), and
// the escapes {"__entity": {"type", "id"}} and {"__extn": {"fn", "arg"}}.
Value value_from_json(const boost::json::value& v);

// An entity UID: {"type": T, "id": I} or {"__entity": {"type": T, "id": I}}.
// T must be a normalised entity type name.
EntityUID uid_from_json(const boost::json::value& v);

// An array of entities {"uid", "attrs", "parents", "tags"}; the closure of
// the parent relation is computed.
Entities entities_from_json(const boost::json::value& v);

// A context: a JSON object, converted as a record.
Value context_from_json(const boost::json::value& v);

}  // namespace cedar
