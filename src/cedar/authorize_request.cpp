#include "cedar/authorize_request.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/parser.hpp"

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

const json::value* member(const json::value* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  return obj->get_object().if_contains(key);
}

const json::string* string_member(const json::value* obj, std::string_view key) {
  const json::value* v = member(obj, key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::optional<Value> json_to_restricted(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return std::nullopt;
    case json::kind::bool_:
      return Value::boolean(v.get_bool());
    case json::kind::int64:
      return Value::integer(v.get_int64());
    case json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return Value::integer(static_cast<std::int64_t>(v.get_uint64()));
      return Value::string(std::to_string(v.get_uint64()));
    case json::kind::double_:
      return Value::string(json_double_text(v.get_double()));
    case json::kind::string:
      return Value::string(std::string(v.get_string()));
    case json::kind::array: {
      SetData elems;
      for (const auto& e : v.get_array())
        if (auto x = json_to_restricted(e)) elems.push_back(std::move(*x));
      return Value::set(std::move(elems));
    }
    case json::kind::object: {
      RecordData r;
      for (const auto& kv : v.get_object())
        if (auto x = json_to_restricted(kv.value())) r.insert_or_assign(std::string(kv.key()), std::move(*x));
      return Value::record(std::move(r));
    }
  }
  return std::nullopt;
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
    for (auto r : reserved)
      if (part == r) return false;
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

EntityUIDPtr entity_uid(std::string_view type, std::string_view id) {
  if (plain_type_name(type)) return std::make_shared<const EntityUID>(std::string(type), std::string(id));
  std::string norm;
  try {
    norm = parse_entity_type(type);
  } catch (const ParseError& e) {
    throw RequestError("invalid entity type '" + std::string(type) + "': " + e.what());
  }
  return std::make_shared<const EntityUID>(std::move(norm), std::string(id));
}

Entity build_entity(const json::value* value, std::string_view default_type, std::string_view default_id) {
  std::string_view type = default_type, id = default_id;
  if (value && value->is_object()) {
    if (const json::string* t = string_member(value, "type")) type = *t;
    if (const json::string* i = string_member(value, "id"); i && !i->empty()) id = *i;
  } else {
    value = nullptr;
  }
  Entity e;
  e.uid = entity_uid(type, id);
  if (const json::value* attrs = member(value, "attrs"); attrs && attrs->is_object())
    for (const auto& kv : attrs->get_object())
      if (auto x = json_to_restricted(kv.value())) e.attrs.insert_or_assign(std::string(kv.key()), std::move(*x));
  if (const json::value* parents = member(value, "parents"); parents && parents->is_array()) {
    UIDSet seen;  // the parents form a set
    for (const auto& p : parents->get_array()) {
      const json::string* pt = string_member(&p, "type");
      const json::string* pi = string_member(&p, "id");
      if (!pt || !pi) throw RequestError("entity `parents` entry must have string `type` and `id`");
      EntityUIDPtr uid = entity_uid(*pt, *pi);
      if (seen.insert(*uid).second) e.parents.push_back(*uid);
    }
  }
  return e;
}

void build_policy_set(const json::value& doc, PolicySet& ps) {
  const json::value* policies = member(&doc, "policies");
  if (!policies || !policies->is_array()) return;
  for (const auto& entry : policies->get_array()) {
    const json::string* id_s = string_member(&entry, "id");
    const json::string* text_s = string_member(&entry, "cedar");
    std::string id = id_s ? std::string(*id_s) : "policy";
    std::string_view text = text_s ? std::string_view(*text_s) : std::string_view();
    PolicySetAst ast;
    try {
      ast = parse_policy_set(text);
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
  // The input is read once and dropped as a whole: a monotonic arena.
  unsigned char arena[8192];
  json::monotonic_resource mr(arena, sizeof arena);
  json::parse_options opts;
  opts.max_depth = 128;
  boost::system::error_code ec;
  // Constructed in place so that it keeps the arena (an assignment would copy).
  json::value doc = json::parse(request_json, ec, &mr, opts);
  if (ec) throw RequestError("invalid cedar_authorize input JSON: " + ec.message());

  PolicySet ps;
  build_policy_set(doc, ps);

  Entity principal = build_entity(member(&doc, "principal"), "Engine", "engine");
  Entity resource = build_entity(member(&doc, "resource"), "Request", "UnknownRequest");
  const json::string* action_s = string_member(&doc, "action");
  EntityUIDPtr action = entity_uid("Action", action_s ? std::string_view(*action_s) : "UnknownRequest");

  Request req;
  req.principal = principal.uid;
  req.resource = resource.uid;
  req.action = action;
  if (const json::value* ctx = member(&doc, "context"); ctx && ctx->is_object())
    req.context = *json_to_restricted(*ctx);

  // A request on the principal itself ("principal == resource") names one
  // entity twice: the store holds it once when both build the same entity.
  const bool resource_is_principal = same_entity(principal, resource);
  std::vector<Entity> list;
  list.push_back(std::move(principal));
  if (!resource_is_principal) list.push_back(std::move(resource));
  if (const json::value* ents = member(&doc, "entities"); ents && ents->is_array()) {
    for (const auto& ev : ents->get_array()) {
      const json::string* t = string_member(&ev, "type");
      const json::string* i = string_member(&ev, "id");
      if (!t || !i || i->empty()) throw RequestError("supporting `entities` entry must have string `type` and `id`");
      list.push_back(build_entity(&ev, "Entity", "unknown"));
    }
  }
  Entities store;
  for (auto& e : list) {
    std::string err;
    if (!store.add(std::move(e), err)) throw RequestError("failed to build entities: " + err);
  }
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
