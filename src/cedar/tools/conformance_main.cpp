// Runs Cedar conformance tests: cedar-conformance DIR...
// Every *.json file under each DIR that holds "requests" is a test; the file
// paths inside it are relative to DIR. Prints one line per mismatching request
// and a closing "N passed, M failed".
//
// Like the reference harness, entities and contexts are read with the test's
// schema when it parses: values that the schema declares as entities or
// extension values may then omit the `__entity` / `__extn` escapes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/json.hpp"
#include "cedar/parser.hpp"
#include "cedar/schema/schema.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Binary mode keeps the bytes as stored, line endings included. Throws when the file cannot be
// opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing or non-array value gives the empty set, so a test that leaves out "reason" or "errors"
// expects none. Elements that are not strings are ignored, and order and duplicates do not matter.
std::set<std::string> string_set(const json::value* v) {
  std::set<std::string> out;
  if (v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.insert(std::string(e.get_string()));
  return out;
}

std::string join(const std::set<std::string>& s) {
  std::string out = "[";
  for (const auto& x : s) out += (out.size() > 1 ? "," : "") + x;
  return out + "]";
}

// A JSON value read as the schema type `t` (nullptr: no type known).
cedar::Value typed_value(const json::value& v, const cedar::schema::Type* t) {
  using cedar::schema::TypeKind;
  // Also the way out for attributes the schema does not declare, as the recursion passes nullptr
  // for them.
  if (!t) return cedar::value_from_json(v);
  const json::object* o = v.if_object();
  // An object whose single key is an escape describes itself, so it goes to the plain reader
  // whatever type the schema gives.
  bool escaped = o && o->size() == 1 && (o->contains("__entity") || o->contains("__extn"));
  if (escaped) return cedar::value_from_json(v);
  switch (t->kind) {
    case TypeKind::Entity:
      if (o) return cedar::Value::entity(cedar::uid_from_json(v));
      break;
    case TypeKind::Ext: {
      // The constructor function for IP addresses is `ip`, while ext_name() spells the type
      // "ipaddr"; the other extension types use their type name.
      std::string fn = t->ext == cedar::schema::ExtType::IpAddr ? "ip" : cedar::schema::ext_name(t->ext);
      json::value arg;
      if (v.is_string()) {
        arg = v;
      } else if (o && o->contains("fn") && o->contains("arg")) {
        fn = std::string(o->at("fn").as_string());
        arg = o->at("arg");
      } else {
        break;
      }
      json::object ext;
      ext["fn"] = fn;
      ext["arg"] = arg;
      json::object wrap;
      wrap["__extn"] = std::move(ext);
      return cedar::value_from_json(wrap);
    }
    case TypeKind::Set:
      if (v.is_array()) {
        cedar::SetData elems;
        // The element type goes down with each element, so escapes may be left out at any depth of
        // nested sets and records.
        for (const auto& e : v.get_array()) elems.push_back(typed_value(e, t->elem.get()));
        return cedar::Value::set(std::move(elems));
      }
      break;
    case TypeKind::Record:
      if (o) {
        cedar::RecordData r;
        for (const auto& kv : *o) {
          auto it = t->attrs.find(kv.key());
          r.insert_or_assign(std::string(kv.key()),
                             typed_value(kv.value(), it == t->attrs.end() ? nullptr : it->second.type.get()));
        }
        return cedar::Value::record(std::move(r));
      }
      break;
    default:
      break;
  }
  // Reached by Bool, Long and String, and by values whose JSON shape does not fit the declared
  // type. A mismatch is no error here; the value is just read without a type.
  return cedar::value_from_json(v);
}

// Reads the entities array with the attribute and tag types of each entity's declared type. Throws
// on a missing "uid", a wrong JSON kind or an entity that cannot be added; main() records this as
// a setup error.
cedar::Entities typed_entities(const json::value& v, const cedar::schema::Schema& schema) {
  cedar::Entities out;
  for (const auto& ev : v.as_array()) {
    const json::object& o = ev.as_object();
    cedar::Entity e;
    e.uid = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(o.at("uid")));
    // Null when the schema does not declare the type; attributes and tags are then read untyped.
    const cedar::schema::EntityTypeInfo* info = schema.entity_type(e.uid->type);
    if (const json::value* a = o.if_contains("attrs")) {
      for (const auto& kv : a->as_object()) {
        const cedar::schema::Type* t = nullptr;
        if (info)
          if (auto it = info->attrs.find(kv.key()); it != info->attrs.end()) t = it->second.type.get();
        e.attrs.insert_or_assign(std::string(kv.key()), typed_value(kv.value(), t));
      }
    }
    // All tags of an entity type share one value type, so the key plays no part in choosing it.
    if (const json::value* tg = o.if_contains("tags"))
      for (const auto& kv : tg->as_object())
        e.tags.insert_or_assign(std::string(kv.key()), typed_value(kv.value(), info ? info->tags.get() : nullptr));
    if (const json::value* p = o.if_contains("parents"))
      for (const auto& pv : p->as_array()) e.parents.push_back(cedar::uid_from_json(pv));
    std::string err;
    if (!out.add(std::move(e), err)) throw std::runtime_error(err);
  }
  std::string err;
  // Has to follow the last add(), since a parent may stand later in the array than its child.
  if (!out.compute_closure(err)) throw std::runtime_error(err);
  return out;
}

}  // namespace

// Exits with 0 when no request failed, 1 when at least one did, and 2 for wrong usage or an
// argument that is not a directory. Directories are checked one at a time, so results of earlier
// ones may already be printed when a later one is refused.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cedar-conformance DIR...\n";
    return 2;
  }
  long passed = 0, failed = 0;
  for (int a = 1; a < argc; ++a) {
    fs::path dir = argv[a];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      std::cerr << "cedar-conformance: not a directory: " << dir.string() << "\n";
      return 2;
    }
    std::vector<fs::path> files;
    for (const auto& de : fs::recursive_directory_iterator(dir))
      if (de.is_regular_file() && de.path().extension() == ".json") files.push_back(de.path());
    // Directory iteration has no specified order; sorting keeps the output the same between runs.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      json::value test;
      try {
        test = json::parse(read_file(f));
      } catch (const std::exception&) {
        // A file that cannot be read or parsed is passed over and enters neither count, like the
        // JSON files without "requests" below.
        continue;
      }
      if (!test.is_object() || !test.get_object().contains("requests")) continue;
      const json::object& t = test.get_object();
      const json::array& reqs = t.at("requests").as_array();
      // Policies, schema and entities are loaded once per test file and shared by its requests. An
      // error here is kept and reported for each request, so that every one of them still enters
      // the count.
      std::string setup_error;
      cedar::PolicySet ps;
      cedar::Entities entities;
      cedar::schema::Schema schema;
      bool have_schema = false;
      try {
        auto ast = cedar::parse_policy_set(read_file(dir / std::string(t.at("policies").as_string())));
        std::size_t i = 0;
        for (auto& p : ast.statements) {
          std::string err;
          // Ids follow the order of the statements, from "policy0" on. The expected "reason" and
          // "errors" lists are compared against these names.
          if (!ps.add("policy" + std::to_string(i++), std::move(p), err)) throw std::runtime_error(err);
        }
        json::value ents = json::parse(read_file(dir / std::string(t.at("entities").as_string())));
        if (const json::value* sp = t.if_contains("schema"); sp && sp->is_string()) {
          // A schema that cannot be read or parsed does not fail the test: have_schema stays
          // false, and entities and contexts are read untyped.
          try {
            schema = cedar::schema::parse_schema(read_file(dir / std::string(sp->get_string())));
            // Set only once parse_schema() has returned, so a throw leaves it false.
            have_schema = true;
          } catch (const std::exception&) {
          }
        }
        entities = have_schema ? typed_entities(ents, schema) : cedar::entities_from_json(ents);
      } catch (const std::exception& e) {
        setup_error = e.what();
      }
      for (const auto& rv : reqs) {
        const json::object& r = rv.as_object();
        std::string desc = r.contains("description") ? std::string(r.at("description").as_string()) : "";
        std::string where = fs::relative(f, dir).string() + ": " + desc;
        if (!setup_error.empty()) {
          std::cout << "FAIL " << where << ": " << setup_error << "\n";
          ++failed;
          continue;
        }
        try {
          cedar::Request req;
          req.principal = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("principal")));
          req.action = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("action")));
          req.resource = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("resource")));
          if (const json::value* c = r.if_contains("context")) {
            const cedar::schema::ActionInfo* ai =
                have_schema ? schema.action(req.action->type, req.action->id) : nullptr;
            // The context type belongs to the action, so it can be looked up only after req.action
            // is set. An action the schema does not know falls back to the untyped reader.
            req.context = ai && ai->context ? typed_value(*c, ai->context.get()) : cedar::context_from_json(*c);
          }
          cedar::Response resp = cedar::is_authorized(ps, req, entities);
          std::set<std::string> reason, errors;
          // The response names policies by index; they are turned into ids here. Using sets makes
          // the comparison independent of evaluation order.
          for (auto i : resp.reason) reason.insert(ps.policies()[i].id);
          for (const auto& e : resp.errors) errors.insert(ps.policies()[e.policy].id);
          std::string decision = resp.allow ? "allow" : "deny";
          std::string want_decision(r.at("decision").as_string());
          auto want_reason = string_set(r.if_contains("reason"));
          auto want_errors = string_set(r.if_contains("errors"));
          // Decision, reasons and errors must all match exactly; an additional erroring policy
          // fails the request even if the decision is right.
          if (decision != want_decision || reason != want_reason || errors != want_errors) {
            std::cout << "FAIL " << where << ": got " << decision << " reason=" << join(reason)
                      << " errors=" << join(errors) << ", expected " << want_decision << " reason=" << join(want_reason)
                      << " errors=" << join(want_errors);
            for (const auto& e : resp.errors) std::cout << " {" << e.display(ps) << "}";
            std::cout << "\n";
            ++failed;
          } else {
            ++passed;
          }
        } catch (const std::exception& e) {
          // A missing key, a wrong JSON kind or a bad uid fails this request alone, and the loop
          // goes on with the next.
          std::cout << "FAIL " << where << ": " << e.what() << "\n";
          ++failed;
        }
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}
