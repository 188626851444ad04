// Benchmarks of the Cedar engine (not a test).
//
//   cedar-bench [OUTDIR]          both of the below
//   cedar-bench --engine          1 only
//   cedar-bench --inputs OUTDIR   writes the inputs of 2, times nothing
//
// 1. The engine alone: 1000 policies parsed once, 1000 entities, many
//    requests through is_authorized.
// 2. The JSON request function on a small and on the 1000-policy input,
//    repeated. With OUTDIR, also writes those inputs (small.json,
//    large.json: our request format; small.wasm.json, large.wasm.json: the
//    same call for the reference engine) for python_bench.py.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "cedar/authorize_request.hpp"
#include "cedar/authorizer.hpp"
#include "cedar/json.hpp"
#include "cedar/parser.hpp"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// These counts tie the data sets together: policies, entities and requests all draw ids below
// them, so any generated id names an entity that exists. They add up to 500 + 50 + 50 + 400 = 1000
// entities.
constexpr int kUsers = 500, kGroups = 50, kFolders = 50, kDocs = 400;
const char* kActions[] = {"read", "list", "write", "delete", "share"};

// Concatenation helpers (plain `"lit" + std::string` trips a false -Wrestrict in g++ 12).
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  ((s += parts), ...);
  return s;
}
std::string name(const char* prefix, long n) { return cat(prefix, std::to_string(n)); }

// Adds quotes but escapes nothing, so the text must hold no quote or backslash. The ids built here
// are only letters and digits.
std::string q(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// 1000 policies over the entities below.
std::string make_policies(int n) {
  std::string out;
  // The fixed seed gives the same policy text on each run, which keeps timings comparable.
  std::mt19937 rnd(7);
  for (int i = 0; i < n; ++i) {
    // Each run of ten policies holds six of the first kind, two of the second and one each of the
    // last two, so 1000 policies give 600, 200, 100 and 100.
    int kind = i % 10;
    // These five draws come before the kind is looked at, so they are made even where a branch
    // leaves some unused. Adding or dropping a draw changes all the policies after it.
    std::string u = name("u", rnd() % kUsers), g = name("g", rnd() % kGroups);
    std::string f = name("f", rnd() % kFolders), d = name("d", rnd() % kDocs);
    std::string a = kActions[rnd() % 5];
    if (kind < 6) {
      out += cat("@id(", q(name("r", i)), ")\npermit(principal == User::", q(u), ", action == Action::", q(a),
                 ", resource in Folder::", q(f), ") when { resource.owner == principal || principal.level > ",
                 std::to_string(rnd() % 10), " };\n");
    } else if (kind < 8) {
      out += cat("permit(principal in Group::", q(g),
                 ", action in [Action::\"read\", Action::\"list\"], resource is Doc) when { context.mfa && "
                 "resource.classification <= principal.clearance };\n");
    } else if (kind == 8) {
      // The exception covers few principals: make_entities gives the admin role to every fiftieth
      // user, 10 of the 500.
      out += cat("forbid(principal, action == Action::\"delete\", resource in Folder::", q(f),
                 ") unless { principal.role == \"admin\" };\n");
    } else {
      out += cat("permit(principal, action, resource == Doc::", q(d),
                 ") when { context.ip.isInRange(ip(\"10.0.0.0/8\")) && principal.name like \"user*\" };\n");
    }
  }
  return out;
}

// Entities in our request format: {"type", "id", "attrs", "parents"}.
json::array make_entities() {
  json::array out;
  std::mt19937 rnd(11);
  auto uid = [](const char* t, std::string id) { return json::object{{"type", t}, {"id", id}}; };
  // Levels run from 0 to 9 and clearances from 0 to 4, the ranges the policies compare against.
  // The two group draws are independent, so a user can list the same group twice.
  for (int i = 0; i < kUsers; ++i)
    out.push_back(json::object{
        {"type", "User"},
        {"id", name("u", i)},
        {"attrs", json::object{{"level", int(rnd() % 10)},
                               {"clearance", int(rnd() % 5)},
                               {"role", i % 50 == 0 ? "admin" : "staff"},
                               {"name", name("user", i)}}},
        {"parents", json::array{uid("Group", name("g", rnd() % kGroups)), uid("Group", name("g", rnd() % kGroups))}}});
  for (int i = 0; i < kGroups; ++i)
    out.push_back(
        json::object{{"type", "Group"}, {"id", name("g", i)}, {"attrs", json::object{}}, {"parents", json::array{}}});
  for (int i = 0; i < kFolders; ++i) {
    json::array parents;
    // Folders f0 to f4 are roots, and each later one hangs under a lower number, so there are no
    // cycles. For example f30 has parent 30 / 5 - 1 = f5, and f5 has parent f0, which makes "in
    // Folder" tests climb several levels.
    if (i >= 5) parents.push_back(uid("Folder", name("f", i / 5 - 1)));
    out.push_back(
        json::object{{"type", "Folder"}, {"id", name("f", i)}, {"attrs", json::object{}}, {"parents", parents}});
  }
  // The owner is written with the "__entity" escape, which makes it an entity reference in the
  // engine benchmark. main unwraps it before building the function's inputs.
  for (int i = 0; i < kDocs; ++i)
    out.push_back(json::object{
        {"type", "Doc"},
        {"id", name("d", i)},
        {"attrs", json::object{{"owner", json::object{{"__entity", uid("User", name("u", rnd() % kUsers))}}},
                               {"classification", int(rnd() % 5)}}},
        {"parents", json::array{uid("Folder", name("f", rnd() % kFolders))}}});
  return out;
}

// The same entities in the standard entities JSON format.
json::array standard_entities(const json::array& ents) {
  json::array out;
  for (const auto& e : ents) {
    const json::object& o = e.as_object();
    // Only the type and id move, under "uid". Attributes and parents are copied as they are,
    // escapes included.
    out.push_back(json::object{{"uid", json::object{{"type", o.at("type")}, {"id", o.at("id")}}},
                               {"attrs", o.at("attrs")},
                               {"parents", o.at("parents")}});
  }
  return out;
}

// Holds bare ids such as "u17"; the code that uses a request adds the entity type.
struct Req {
  std::string user, action, doc;
  bool mfa;
};

std::vector<Req> make_requests(int n) {
  // The fixed seed and the same four draws per request mean a shorter list is a prefix of a longer
  // one: make_requests(1) gives the first request of make_requests(2000). About three in four have
  // mfa set.
  std::mt19937 rnd(3);
  std::vector<Req> out;
  for (int i = 0; i < n; ++i)
    out.push_back({name("u", rnd() % kUsers), kActions[rnd() % 5], name("d", rnd() % kDocs), rnd() % 4 != 0});
  return out;
}

json::object context_json(bool mfa) {
  return json::object{{"mfa", mfa}, {"ip", json::object{{"__extn", json::object{{"fn", "ip"}, {"arg", "10.1.2.3"}}}}}};
}

void bench_engine() {
  auto ast = cedar::parse_policy_set(make_policies(1000));
  cedar::PolicySet ps;
  int i = 0;
  for (auto& p : ast.statements) {
    std::string err;
    // Ids follow the position in the text, policy0, policy1 and so on, as in function_input, and
    // not the @id annotations. The statement is moved out, so ast must not be read for it
    // afterwards.
    ps.add(name("policy", i++), std::move(p), err);
  }
  cedar::Entities es = cedar::entities_from_json(standard_entities(make_entities()));
  auto reqs = make_requests(2000);
  // Requests are built in full before the clock starts, so the JSON conversion and uid allocation
  // stay out of the measured time.
  std::vector<cedar::Request> prepared;
  for (const auto& r : reqs) {
    cedar::Request req;
    req.principal = std::make_shared<const cedar::EntityUID>("User", r.user);
    req.action = std::make_shared<const cedar::EntityUID>("Action", r.action);
    req.resource = std::make_shared<const cedar::EntityUID>("Doc", r.doc);
    req.context = cedar::context_from_json(context_json(r.mfa));
    prepared.push_back(std::move(req));
  }
  long allow = 0, determining = 0, errors = 0;
  // 50 rounds over 2000 requests make 100000 timed decisions.
  const int rounds = 50;
  auto t0 = Clock::now();
  for (int k = 0; k < rounds; ++k)
    for (const auto& req : prepared) {
      auto resp = cedar::is_authorized(ps, req, es);
      allow += resp.allow;
      determining += static_cast<long>(resp.reason.size());
      errors += static_cast<long>(resp.errors.size());
    }
  // The clock is read before anything is printed. A total of 1.5 seconds, for instance, is 1500000
  // us / 100000 = 15 us per request.
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (rounds * prepared.size());
  std::printf(
      "engine alone, 1000 policies, %zu entities: %.2f us/request (allow %.0f%%, %.2f determining, %.2f errors per "
      "request)\n",
      es.size(), us, 100.0 * allow / (rounds * prepared.size()), double(determining) / (rounds * prepared.size()),
      double(errors) / (rounds * prepared.size()));
}

// One request of our function: the policies as one entry per policy.
json::object function_input(const std::string& policies, const json::array& ents, const Req& r) {
  // Parsed only to cut the text into statements; each one's text then becomes its own entry.
  auto ast = cedar::parse_policy_set(policies);
  json::array pol;
  int i = 0;
  for (const auto& p : ast.statements) pol.push_back(json::object{{"id", name("policy", i++)}, {"cedar", p.text}});
  // Principal and resource come from the entity list (the function adds them itself).
  json::array support;
  // Both stay null if the list lacks the request's user or doc, and wasm_call would then throw on
  // reading their type. Callers must pass a list that holds both.
  json::value principal, resource;
  for (const auto& e : ents) {
    const json::object& o = e.as_object();
    if (o.at("type") == "User" && o.at("id") == json::value(r.user))
      principal = e;
    else if (o.at("type") == "Doc" && o.at("id") == json::value(r.doc))
      resource = e;
    else
      support.push_back(e);
  }
  // Our format has no entity escapes in attributes: give the owner as "type::id" is not the same
  // value, so owners are written with the escape only for the reference; ours keep a record.
  return json::object{{"policies", pol},
                      {"principal", principal},
                      {"resource", resource},
                      {"action", r.action},
                      {"context", json::object{{"mfa", r.mfa}}},
                      {"entities", support}};
}

json::object wasm_call(const json::object& in) {
  json::object pols;
  // The array becomes an object keyed by id, so a repeated id would overwrite the earlier policy.
  // function_input numbers them, which keeps them distinct.
  for (const auto& p : in.at("policies").as_array()) pols[p.at("id").as_string()] = p.at("cedar");
  json::array ents;
  auto conv = [](const json::value& e) {
    const json::object& o = e.as_object();
    return json::object{{"uid", json::object{{"type", o.at("type")}, {"id", o.at("id")}}},
                        {"attrs", o.at("attrs")},
                        {"parents", o.at("parents")}};
  };
  // The reference call names principal and resource by uid only, so their attributes and parents
  // have to go back into the entity list.
  ents.push_back(conv(in.at("principal")));
  ents.push_back(conv(in.at("resource")));
  for (const auto& e : in.at("entities").as_array()) ents.push_back(conv(e));
  return json::object{
      {"principal", json::object{{"type", in.at("principal").at("type")}, {"id", in.at("principal").at("id")}}},
      {"action", json::object{{"type", "Action"}, {"id", in.at("action")}}},
      {"resource", json::object{{"type", in.at("resource").at("type")}, {"id", in.at("resource").at("id")}}},
      {"context", in.at("context")},
      {"policies", json::object{{"staticPolicies", pols}}},
      {"entities", ents}};
}

void bench_function(const char* name, const json::object& in, const char* outdir, bool timed) {
  // Serialized once, outside the timing. The same text is written to the file and passed to the
  // function, so python_bench.py gets the very bytes measured here.
  std::string text = json::serialize(in);
  if (outdir) {
    // The directory must already exist, as ofstream does not create it.
    std::ofstream(std::string(outdir) + "/" + name + ".json") << text;
    std::ofstream(std::string(outdir) + "/" + name + ".wasm.json") << json::serialize(wasm_call(in));
  }
  if (!timed) return;
  // This untimed call supplies the answer printed below and takes any first-call cost out of the
  // figures.
  std::string result = cedar::authorize_request(text);
  int rounds = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  // Runs for at least one second and at least once, so rounds is never zero in the division below.
  // 4000 rounds in 1.0 s give 250 us per call.
  while (elapsed < 1.0) {
    cedar::authorize_request(text);
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("request function, %s (%zu bytes): %.1f us/call  -> %s\n", name, text.size(), elapsed * 1e6 / rounds,
              result.substr(0, 80).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--engine") {
    bench_engine();
    return 0;
  }
  const bool timed = mode != "--inputs";
  // Any first argument other than the two flags is taken as OUTDIR. With --inputs the directory is
  // the second argument, and with no arguments it stays null and no files are written.
  const char* outdir = timed ? (argc > 1 ? argv[1] : nullptr) : (argc > 2 ? argv[2] : nullptr);
  if (!timed && !outdir) {
    std::fprintf(stderr, "usage: cedar-bench [OUTDIR] | --engine | --inputs OUTDIR\n");
    return 2;
  }
  if (timed) bench_engine();
  // Owners as records in the function's inputs (its conversion has no entity escape).
  json::array ents = make_entities();
  for (auto& e : ents) {
    auto& attrs = e.as_object()["attrs"].as_object();
    // {"__entity": {"type": "User", "id": "u5"}} becomes {"type": "User", "id": "u5"}, which lets
    // the small policies read resource.owner.id. Entities without an owner are left alone.
    if (auto* o = attrs.if_contains("owner")) *o = o->at("__entity");
  }
  auto reqs = make_requests(1);
  const std::string small_policies =
      "@capability(\"docs\") permit(principal in Group::\"g1\", action in [Action::\"read\", Action::\"list\"], "
      "resource is Doc) "
      "when { context.mfa };\nforbid(principal, action == Action::\"delete\", resource) unless { principal.role == "
      "\"admin\" };\n"
      "permit(principal, action == Action::\"read\", resource) when { resource.owner.id == principal.id };\n";
  json::array few;
  for (std::size_t i = 0; i < ents.size(); ++i) {
    const json::object& o = ents[i].as_object();
    // Comparing the id alone is enough, because user and doc ids differ in their prefix. The
    // result is one user, one doc and the 50 groups; the doc's parent folder is named but not
    // included.
    if (o.at("id") == json::value(reqs[0].user) || o.at("id") == json::value(reqs[0].doc) || o.at("type") == "Group")
      few.push_back(ents[i]);
  }
  bench_function("small", function_input(small_policies, few, reqs[0]), outdir, timed);
  bench_function("large", function_input(make_policies(1000), ents, reqs[0]), outdir, timed);
  return 0;
}
