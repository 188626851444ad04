/*
 * Turns Boost.JSON trees into Cedar values, entity UIDs, entity stores and contexts.
 * value_from_json does the recursive work, and treats an object whose only key is `__entity` or
 * `__extn` as an escape for a UID or an extension value. entities_from_json builds on it for
 * attributes and tags, and computes the closure once all entities are added. Input of the wrong
 * shape is reported as JsonError, and the parse and evaluation errors caught here are rethrown as
 * that type.
 */
#include "cedar/json.hpp"

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/parser.hpp"

namespace cedar {
namespace json = boost::json;

namespace {

// Serves error messages only, so the three numeric kinds share one name.
std::string type_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// The reference points into `o`, and callers keep string_views of it, so the JSON tree must
// outlive their use. `what` opens the error message.
const json::string& want_string(const json::object& o, const char* key, const char* what) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) throw JsonError(std::string(what) + ": expected a string `" + key + "`");
  return v->get_string();
}

Value ext_from_json(const json::value& v) {
  if (!v.is_object()) throw JsonError("`__extn` must hold an object with `fn` and `arg`");
  const json::object& o = v.get_object();
  std::string_view fn = want_string(o, "fn", "`__extn`");
  // `args` takes precedence when both keys are present. It holds a list of full JSON values, which
  // may be nested `__extn` objects, and goes through call_extension; `arg` is a single string
  // parsed directly below.
  if (const json::value* args = o.if_contains("args")) {
    if (!args->is_array()) throw JsonError("`__extn`: `args` must be an array");
    std::vector<Value> vals;
    for (const auto& a : args->get_array()) vals.push_back(value_from_json(a));
    try {
      return call_extension(fn, vals);
    } catch (const EvalError& e) {
      // Rethrown so that the caller sees the same exception type as for malformed JSON.
      throw JsonError(e.what());
    }
  }
  const json::value* arg = o.if_contains("arg");
  if (!arg || !arg->is_string()) throw JsonError("`__extn`: expected a string `arg`");
  std::string_view a = arg->get_string();
  // Declared to return Value, though it only throws, so that it can be the other arm of the
  // conditional expressions below.
  auto fail = [&]() -> Value {
    throw JsonError("error while evaluating `" + std::string(fn) + "` extension function on `" + std::string(a) + "`");
  };
  if (fn == "decimal") {
    auto d = ext::Decimal::parse(a);
    return d ? Value::extension(ExtValue{*d}) : fail();
  }
  // Both spellings are accepted on this path, while the extension function table lists only "ip".
  if (fn == "ip" || fn == "ipaddr") {
    auto d = ext::IpAddr::parse(a);
    return d ? Value::extension(ExtValue{*d}) : fail();
  }
  if (fn == "datetime") {
    auto d = ext::Datetime::parse(a);
    return d ? Value::extension(ExtValue{*d}) : fail();
  }
  if (fn == "duration") {
    auto d = ext::Duration::parse(a);
    return d ? Value::extension(ExtValue{*d}) : fail();
  }
  throw JsonError("unknown extension function `" + std::string(fn) + "`");
}

EntityUID uid_fields(const json::object& o) {
  std::string_view type = want_string(o, "type", "entity UID");
  std::string_view id = want_string(o, "id", "entity UID");
  std::string norm;
  try {
    norm = parse_entity_type(type);
  } catch (const ParseError& e) {
    throw JsonError("invalid entity type `" + std::string(type) + "`: " + e.what());
  }
  // A type that parses but is spelled differently from its normalized form is refused, not
  // silently rewritten.
  if (norm != type) throw JsonError("entity type `" + std::string(type) + "` is not normalized");
  return EntityUID(std::move(norm), std::string(id));
}

}  // namespace

Value value_from_json(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return Value::boolean(v.get_bool());
    case json::kind::int64:
      return Value::integer(v.get_int64());
    case json::kind::uint64:
      // Boost.JSON's parser picks uint64 for integers above INT64_MAX, but a tree built in code
      // may hold a small one, so the value decides and not the kind.
      if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) throw JsonError("integer out of range for a Long");
      return Value::integer(static_cast<std::int64_t>(v.get_uint64()));
    case json::kind::string:
      return Value::string(std::string(v.get_string()));
    case json::kind::array: {
      SetData elems;
      for (const auto& e : v.get_array()) elems.push_back(value_from_json(e));
      return Value::set(std::move(elems));
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      // The escapes count only as the sole key: an object with `__entity` and a second key becomes
      // an ordinary record.
      if (o.size() == 1) {
        if (const json::value* e = o.if_contains("__entity")) {
          if (!e->is_object()) throw JsonError("`__entity` must hold an object with `type` and `id`");
          return Value::entity(uid_fields(e->get_object()));
        }
        if (const json::value* e = o.if_contains("__extn")) return ext_from_json(*e);
      }
      RecordData r;
      for (const auto& kv : o) r.insert_or_assign(std::string(kv.key()), value_from_json(kv.value()));
      return Value::record(std::move(r));
    }
    // Null and floating-point numbers end up here, so 1.0 is refused although its value is whole.
    default:
      throw JsonError("unsupported JSON value of type " + type_of(v));
  }
}

// Takes both {"__entity": {...}} and the bare {"type", "id"} form. Unlike in value_from_json,
// `__entity` is honoured even beside other keys.
EntityUID uid_from_json(const json::value& v) {
  if (!v.is_object()) throw JsonError("expected an entity UID object, got " + type_of(v));
  const json::object& o = v.get_object();
  if (const json::value* e = o.if_contains("__entity")) {
    if (!e->is_object()) throw JsonError("`__entity` must hold an object with `type` and `id`");
    return uid_fields(e->get_object());
  }
  return uid_fields(o);
}

Entities entities_from_json(const json::value& v) {
  if (!v.is_array()) throw JsonError("entities must be a JSON array");
  Entities out;
  for (const auto& ev : v.get_array()) {
    if (!ev.is_object()) throw JsonError("each entity must be a JSON object");
    const json::object& o = ev.get_object();
    const json::value* uid = o.if_contains("uid");
    if (!uid) throw JsonError("entity without `uid`");
    Entity e;
    e.uid = std::make_shared<const EntityUID>(uid_from_json(*uid));
    // `attrs`, `tags` and `parents` are optional; when a key is absent, that member keeps its
    // initial state.
    if (const json::value* a = o.if_contains("attrs")) {
      if (!a->is_object()) throw JsonError("`attrs` must be an object");
      for (const auto& kv : a->get_object())
        e.attrs.insert_or_assign(std::string(kv.key()), value_from_json(kv.value()));
    }
    if (const json::value* t = o.if_contains("tags")) {
      if (!t->is_object()) throw JsonError("`tags` must be an object");
      for (const auto& kv : t->get_object())
        e.tags.insert_or_assign(std::string(kv.key()), value_from_json(kv.value()));
    }
    if (const json::value* p = o.if_contains("parents")) {
      if (!p->is_array()) throw JsonError("`parents` must be an array");
      // Only the UID is recorded here; links between entities are worked out by compute_closure
      // below.
      for (const auto& pv : p->get_array()) e.parents.push_back(uid_from_json(pv));
    }
    std::string err;
    if (!out.add(std::move(e), err)) throw JsonError(err);
  }
  std::string err;
  // Has to wait until the loop is done, because a parent may be listed after its child.
  if (!out.compute_closure(err)) throw JsonError(err);
  return out;
}

Value context_from_json(const json::value& v) {
  // Tested first because value_from_json would also accept arrays, strings, numbers and booleans.
  if (!v.is_object()) throw JsonError("context must be a JSON object");
  return value_from_json(v);
}

}  // namespace cedar
