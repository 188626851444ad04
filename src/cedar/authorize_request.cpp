#include "cedar/authorize_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/json_tree.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_cache.hpp"

namespace cedar {
namespace json = boost::json;

std::string json_double_text(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0.0";
  // Shortest round-trip digits and decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  int k = kk - length;
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

constexpr std::size_t kStoreBytes = 32 * 1024;

using json_tree::Kind;
using json_tree::Node;

const Node* member(const Node* obj, std::string_view key) { return obj ? obj->find(key) : nullptr; }

const Node* string_member(const Node* obj, std::string_view key) {
  const Node* v = member(obj, key);
  return v && v->kind == Kind::string ? v : nullptr;
}

void record_of(const Node& obj, RecordData& out);

std::optional<Value> json_to_restricted(const Node& v) {
  switch (v.kind) {
    case Kind::null:
      return std::nullopt;
    case Kind::boolean:
      return Value::boolean(v.b);
    case Kind::int64:
      return Value::integer(v.i);
    case Kind::uint64:
      if (v.u <= static_cast<std::uint64_t>(INT64_MAX)) return Value::integer(static_cast<std::int64_t>(v.u));
      return Value::string(std::to_string(v.u));
    case Kind::double_:
      return Value::string(json_double_text(v.d));
    case Kind::string:
      return Value::string(std::string(v.str()));
    case Kind::array: {
      SetData elems;
      for (const Node& e : v)
        if (auto x = json_to_restricted(e)) elems.push_back(std::move(*x));
      return Value::set(std::move(elems));
    }
    case Kind::object: {
      RecordData r;
      record_of(v, r);
      return Value::record(std::move(r));
    }
  }
  return std::nullopt;
}

// The members of obj; of a repeated name, the last (a null drops it).
void record_of(const Node& obj, RecordData& out) {
  for (const Node& m : obj) {
    if (auto x = json_to_restricted(m))
      out.insert_or_assign(std::string(m.name()), std::move(*x));
    else if (!out.empty())
      out.erase(std::string(m.name()));
  }
}

// A type name written plainly (identifiers joined by "::", no spaces or
// comments) is already in normal form; anything else goes through the parser.
bool plain_type_name(std::string_view t) {
  static constexpr std::string_view reserved[] = {"true", "false", "if",  "then", "else",
                                                  "in",   "like",  "has", "is",   "__cedar"};
  std::size_t start = 0;
  for (;;) {
    std::size_t end = t.find("::", start);
    std::string_view part = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part)
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    // Every reserved word starts with one of these.
    if (std::string_view("tfielh_").find(part[0]) != std::string_view::npos)
      for (auto r : reserved)
        if (part == r) return false;
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

EntityUID entity_uid_value(std::string_view type, std::string_view id) {
  // Most entities share a few types: the last plain one is remembered (none
  // yet when empty, and the empty type is not plain).
  thread_local std::string last_plain;
  if ((!type.empty() && type == last_plain) || plain_type_name(type)) {
    if (type != last_plain) last_plain = type;
    return EntityUID(std::string(type), std::string(id));
  }
  std::string norm;
  try {
    norm = parse_entity_type(type);
  } catch (const ParseError& e) {
    throw RequestError("invalid entity type '" + std::string(type) + "': " + e.what());
  }
  return EntityUID(std::move(norm), std::string(id));
}

EntityUIDPtr entity_uid(std::string_view type, std::string_view id) {
  return std::make_shared<const EntityUID>(entity_uid_value(type, id));
}

// The members of an entity object, read in one pass (a parsed object's keys
// are unique); a member of the wrong kind is left null, as are all of them
// when value is not an object.
struct EntityFields {
  const Node* type = nullptr;
  const Node* id = nullptr;
  const Node* attrs = nullptr;
  const Node* parents = nullptr;
};

EntityFields entity_fields(const Node* value) {
  EntityFields f;
  if (!value || value->kind != Kind::object) return f;
  // A repeated name keeps its last value.
  for (const Node& v : *value) {
    std::string_view k = v.name();
    if (k == "type") {
      f.type = v.kind == Kind::string ? &v : nullptr;
    } else if (k == "id") {
      f.id = v.kind == Kind::string ? &v : nullptr;
    } else if (k == "attrs") {
      f.attrs = &v;
    } else if (k == "parents") {
      f.parents = &v;
    }
  }
  return f;
}

// The entity and, in uid, its UID (e.uid is left empty).
Entity build_entity(const EntityFields& f, std::string_view default_type, std::string_view default_id, EntityUID& uid) {
  std::string_view type = default_type, id = default_id;
  if (f.type) type = f.type->str();
  if (f.id && f.id->size != 0) id = f.id->str();
  uid = entity_uid_value(type, id);
  Entity e;
  // Converted when a policy first reads them (the conversion cannot fail);
  // the request's JSON outlives the store.
  if (const Node* attrs = f.attrs; attrs && attrs->kind == Kind::object && attrs->size != 0) {
    e.attrs_source = attrs;
    e.convert_attrs = [](const void* source, RecordData& out) { record_of(*static_cast<const Node*>(source), out); };
  }
  if (const Node* parents = f.parents; parents && parents->kind == Kind::array) {
    e.parents.reserve(parents->size);
    for (const Node& p : *parents) {
      EntityFields pf = entity_fields(&p);
      if (!pf.type || !pf.id) throw RequestError("entity `parents` entry must have string `type` and `id`");
      EntityUID parent = entity_uid_value(pf.type->str(), pf.id->str());
      // The parents form a set.
      if (std::find(e.parents.begin(), e.parents.end(), parent) == e.parents.end())
        e.parents.push_back(std::move(parent));
    }
  }
  return e;
}

Entity build_request_entity(const Node* value, std::string_view default_type, std::string_view default_id) {
  EntityUID uid;
  Entity e = build_entity(entity_fields(value), default_type, default_id, uid);
  e.uid = std::make_shared<const EntityUID>(std::move(uid));
  return e;
}

// The policy entries of the request, with their defaults.
void policy_sources(const Node& doc, std::vector<PolicySource>& out) {
  out.clear();
  const Node* policies = member(&doc, "policies");
  if (!policies || policies->kind != Kind::array) return;
  out.reserve(policies->size);
  for (const Node& entry : *policies) {
    const Node* id_s = string_member(&entry, "id");
    const Node* text_s = string_member(&entry, "cedar");
    out.push_back(
        PolicySource{id_s ? id_s->str() : std::string_view("policy"), text_s ? text_s->str() : std::string_view()});
  }
}

PolicySet build_policy_set(const std::vector<PolicySource>& sources) {
  PolicySet ps;
  for (const auto& source : sources) {
    std::string id(source.id);
    PolicySetAst ast;
    try {
      ast = parse_policy_set(source.text);
    } catch (const ParseError& e) {
      throw RequestError("failed to parse policy '" + id + "': " + e.what());
    }
    std::vector<Policy*> statics;
    for (auto& p : ast.statements)
      if (!p.is_template()) statics.push_back(&p);
    for (std::size_t i = 0; i < statics.size(); ++i) {
      std::string pid = statics.size() == 1 ? id : id + "#" + std::to_string(i);
      std::string err;
      if (!ps.add(pid, std::move(*statics[i]), err)) throw RequestError("failed to add policy '" + pid + "': " + err);
    }
  }
  return ps;
}

json::object annotation_detail(const PolicyEntry& pe) {
  json::object o;
  o["id"] = pe.id;
  if (const std::string* v = pe.policy.annotation("capability")) o["capability"] = *v;
  if (const std::string* v = pe.policy.annotation("advice")) o["advice"] = *v;
  if (const std::string* v = pe.policy.annotation("id")) o["rule_id"] = *v;
  o["cedar"] = pe.policy.text;
  return o;
}

}  // namespace

std::string authorize_request(std::string_view request_json) {
  // The input is read into this thread's tree, whose storage the next call
  // reuses; the entities' attributes point into it until the call ends.
  thread_local json_tree::Tree tree(128);
  thread_local std::vector<PolicySource> sources;
  boost::system::error_code ec;
  const Node* root = tree.parse(request_json, ec);
  if (!root) throw RequestError("invalid cedar_authorize input JSON: " + ec.message());
  const Node& doc = *root;

  policy_sources(doc, sources);
  const std::shared_ptr<const PolicySet> policies =
      policy_set_cache().get(sources, [] { return build_policy_set(sources); });
  const PolicySet& ps = *policies;

  Entity principal = build_request_entity(member(&doc, "principal"), "Engine", "engine");
  Entity resource = build_request_entity(member(&doc, "resource"), "Request", "UnknownRequest");
  const Node* action_s = string_member(&doc, "action");
  EntityUIDPtr action = entity_uid("Action", action_s ? action_s->str() : "UnknownRequest");

  Request req;
  req.principal = principal.uid;
  req.resource = resource.uid;
  req.action = action;
  if (const Node* ctx = member(&doc, "context"); ctx && ctx->kind == Kind::object)
    req.context = *json_to_restricted(*ctx);

  // Entities go into the store as they are built; the first duplicate is
  // reported once every entity has been built, as the entity checks come first.
  const Node* ents = member(&doc, "entities");
  const Node* supporting = ents && ents->kind == Kind::array ? ents : nullptr;
  // The store's nodes come from this thread's block first.
  thread_local std::unique_ptr<unsigned char[]> store_block(new unsigned char[kStoreBytes]);
  Entities store(store_block.get(), kStoreBytes);
  store.reserve(2 + (supporting ? supporting->size : 0));
  std::string duplicate;
  auto add = [&](Entity e) {
    if (std::string err; !store.add(std::move(e), err) && duplicate.empty()) duplicate = std::move(err);
  };
  // A request on the principal itself ("principal == resource") names one
  // entity twice: the store holds it once when both build the same entity.
  const bool resource_is_principal = same_entity(principal, resource);
  add(std::move(principal));
  if (!resource_is_principal) add(std::move(resource));
  if (supporting) {
    for (const Node& ev : *supporting) {
      EntityFields f = entity_fields(&ev);
      if (!f.type || !f.id || f.id->size == 0)
        throw RequestError("supporting `entities` entry must have string `type` and `id`");
      EntityUID uid;
      Entity e = build_entity(f, "Entity", "unknown", uid);
      if (std::string err; !store.add(std::move(uid), std::move(e), err) && duplicate.empty())
        duplicate = std::move(err);
    }
  }
  if (!duplicate.empty()) throw RequestError("failed to build entities: " + duplicate);
  if (std::string err; !store.compute_closure(err)) throw RequestError("failed to build entities: " + err);

  Response resp = is_authorized(ps, req, store);

  json::object out;
  out["decision"] = resp.allow ? "allow" : "deny";
  json::array ids, details, errors;
  for (auto i : resp.reason) {
    const PolicyEntry& pe = ps.policies()[i];
    ids.emplace_back(pe.id);
    details.emplace_back(annotation_detail(pe));
  }
  for (const auto& e : resp.errors) errors.emplace_back(e.display(ps));
  out["determining_policies"] = std::move(ids);
  out["determining"] = std::move(details);
  out["errors"] = std::move(errors);
  return json::serialize(out);
}

}  // namespace cedar
