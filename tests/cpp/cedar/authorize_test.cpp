/*
 * Drives the Cedar engine from policy text to decision at two levels. The lower tests parse
 * statements into a PolicySet, load entities from JSON and call is_authorized, comparing the
 * positions of the deciding and failing policies. The cache tests fetch sets through
 * PolicySetCache and count how often the builder runs, which shows what was kept. The later tests
 * mostly send whole JSON requests to authorize_request and compare the output text, the decision
 * or the start of the error, with oversized and deeply nested input among them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/json.hpp>

#include "cedar/authorize_request.hpp"
#include "cedar/authorizer.hpp"
#include "cedar/json.hpp"
#include "cedar/parser.hpp"
#include "cedar/policy_cache.hpp"

namespace {

// Adds the statements in source order, so the position of a statement in the text is the policy
// index that results report. The ids p0, p1 and so on keep the names distinct. A refused statement
// is recorded as a test failure without stopping the loop, so the set is returned either way.
cedar::PolicySet policy_set(const std::string& text) {
  cedar::PolicySet ps;
  auto ast = cedar::parse_policy_set(text);
  int i = 0;
  for (auto& p : ast.statements) {
    std::string err;
    EXPECT_TRUE(ps.add("p" + std::to_string(i++), std::move(p), err)) << err;
  }
  return ps;
}

// One policy text with its expected outcome. Both lists hold statement positions counted from 0
// and are compared as whole vectors, so their order matters too.
struct AuthzCase {
  const char* policies;
  bool allow;
  std::vector<std::uint32_t> reason;
  std::vector<std::uint32_t> errors;
};

TEST(CedarAuthorizer, DecisionRules) {
  // alice reaches Group all in two steps, through staff, and Action read reaches any in one. Doc d
  // has no record here, so constraints on the resource have to work from its UID alone.
  auto entities = cedar::entities_from_json(boost::json::parse(R"([
    {"uid": {"type": "User", "id": "alice"}, "parents": [{"type": "Group", "id": "staff"}], "attrs": {"level": 3}},
    {"uid": {"type": "Group", "id": "staff"}, "parents": [{"type": "Group", "id": "all"}]},
    {"uid": {"type": "Action", "id": "read"}, "parents": [{"type": "Action", "id": "any"}]}
  ])"));
  cedar::Request req;
  req.principal = std::make_shared<const cedar::EntityUID>("User", "alice");
  req.action = std::make_shared<const cedar::EntityUID>("Action", "read");
  req.resource = std::make_shared<const cedar::EntityUID>("Doc", "d");

  // The rows fix these rules: with no satisfied permit the answer is deny with an empty reason,
  // and a satisfied forbid wins over permits, with the reason then naming the forbids alone. In
  // the when/unless row, level 3 passes 3 > 2 and fails 3 > 5, so the permit applies. The row with
  // resource in Doc::"d" shows that an entity is in itself: the forbid matches, and its condition
  // 1 is reported as an error because it is not a boolean.
  const AuthzCase cases[] = {
      {"", false, {}, {}},
      {"permit(principal, action, resource);", true, {0}, {}},
      {"permit(principal, action, resource); forbid(principal, action, resource);", false, {1}, {}},
      {"permit(principal == User::\"bob\", action, resource);", false, {}, {}},
      {"permit(principal in Group::\"all\", action in Action::\"any\", resource is Doc);", true, {0}, {}},
      {"permit(principal is Group, action, resource);", false, {}, {}},
      {"permit(principal, action in [Action::\"x\", Action::\"any\"], resource == Doc::\"d\");", true, {0}, {}},
      {"permit(principal, action, resource) when { principal.level > 2 } unless { principal.level > 5 };",
       true,
       {0},
       {}},
      {"permit(principal, action, resource) unless { principal.level > 2 };", false, {}, {}},
      // A condition that errors skips the policy and is reported.
      {"permit(principal, action, resource) when { principal.missing };\n"
       "permit(principal, action, resource);",
       true,
       {1},
       {0}},
      {"forbid(principal, action, resource) when { principal.missing };\n"
       "permit(principal, action, resource);",
       true,
       {1},
       {0}},
      {"permit(principal, action, resource) when { 1 };", false, {}, {0}},
      {"forbid(principal in Group::\"staff\", action, resource); forbid(principal, action, resource);"
       "permit(principal, action, resource);",
       false,
       {0, 1},
       {}},
      // Found through the scope index: `==` never holds through an ancestor,
      // `is T in` still checks T, and the other constraints are still checked.
      {"permit(principal == Group::\"staff\", action, resource);", false, {}, {}},
      {"permit(principal, action == Action::\"any\", resource);", false, {}, {}},
      {"permit(principal is Group in Group::\"all\", action, resource);", false, {}, {}},
      {"permit(principal is User in Group::\"all\", action, resource);", true, {0}, {}},
      {"permit(principal, action in [Action::\"read\", Action::\"any\"], resource);", true, {0}, {}},
      {"permit(principal == User::\"alice\", action, resource is Folder);", false, {}, {}},
      {"permit(principal in Group::\"staff\", action == Action::\"write\", resource);", false, {}, {}},
      {"forbid(principal, action, resource in Doc::\"d\") when { 1 };\n"
       "permit(principal == User::\"alice\", action in Action::\"any\", resource is Doc) when { principal.level > 2 };",
       true,
       {1},
       {0}},
      // Scope does not match, so the erroring condition is never evaluated.
      {"permit(principal == User::\"bob\", action, resource) when { 1 + \"a\" };", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policies);
    auto ps = policy_set(c.policies);
    auto r = cedar::is_authorized(ps, req, entities);
    EXPECT_EQ(r.allow, c.allow);
    EXPECT_EQ(r.reason, c.reason);
    // Reduces each error to its policy position; the wording of the message is left open here.
    std::vector<std::uint32_t> errs;
    for (const auto& e : r.errors) errs.push_back(e.policy);
    EXPECT_EQ(errs, c.errors);
  }
}

TEST(CedarAuthorizer, IndexFindsPoliciesThroughAncestors) {
  std::string text;
  // Each round adds three policies, so round i holds positions 3i (principal), 3i+1 (resource) and
  // 3i+2 (action). The expected positions below follow from this layout, and adding a statement to
  // the round would change them.
  for (int i = 0; i < 200; ++i) {
    text += "permit(principal == User::\"u" + std::to_string(i) + "\", action, resource);\n";
    text += "permit(principal, action, resource in Folder::\"f" + std::to_string(i) + "\");\n";
    text += "forbid(principal, action == Action::\"a" + std::to_string(i) + "\", resource);\n";
  }
  auto ps = policy_set(text);
  auto entities = cedar::entities_from_json(boost::json::parse(R"([
    {"uid": {"type": "Doc", "id": "d"}, "parents": [{"type": "Folder", "id": "f7"}]},
    {"uid": {"type": "Folder", "id": "f7"}, "parents": [{"type": "Folder", "id": "f9"}]}
  ])"));
  cedar::Request req;
  req.principal = std::make_shared<const cedar::EntityUID>("User", "u5");
  // No forbid names this action, so the first call is decided by permits alone.
  req.action = std::make_shared<const cedar::EntityUID>("Action", "zzz");
  req.resource = std::make_shared<const cedar::EntityUID>("Doc", "d");
  auto r = cedar::is_authorized(ps, req, entities);
  EXPECT_TRUE(r.allow);
  // User u5 gives 3*5 = 15, Folder f7 gives 3*7+1 = 22, and f9, reached only through f7, gives
  // 3*9+1 = 28. The positions come out in ascending order.
  EXPECT_EQ(r.reason, (std::vector<std::uint32_t>{15, 22, 28}));
  req.action = std::make_shared<const cedar::EntityUID>("Action", "a3");
  r = cedar::is_authorized(ps, req, entities);
  EXPECT_FALSE(r.allow);
  // Action a3 gives 3*3+2 = 11. The three permits still match, but a deny lists the forbid that
  // caused it and not them.
  EXPECT_EQ(r.reason, (std::vector<std::uint32_t>{11}));
}

TEST(CedarAuthorizer, PolicySetRejectsDuplicatesAndTemplates) {
  cedar::PolicySet ps;
  // The parser accepts the ?principal slot, so the template reaches add, and it is add that must
  // refuse it.
  auto ast = cedar::parse_policy_set(
      "permit(principal, action, resource); permit(principal == ?principal, action, resource);");
  std::string err;
  EXPECT_TRUE(ps.add("a", ast.statements[0], err));
  EXPECT_FALSE(ps.add("a", ast.statements[0], err));
  EXPECT_NE(err.find("duplicate"), std::string::npos);
  // The id b has not been used before, so this refusal cannot come from the duplicate check.
  EXPECT_FALSE(ps.add("b", ast.statements[1], err));
}

// The set of one "permit" per source, named by the source's id.
cedar::PolicySet permit_each(const std::vector<cedar::PolicySource>& sources) {
  cedar::PolicySet ps;
  for (const auto& s : sources) {
    auto ast = cedar::parse_policy_set(s.text);
    std::string err;
    // Takes the first statement of the source; at(0) throws if the text holds none. A refused add,
    // such as a repeated id, becomes a runtime_error, which the cache test relies on for its
    // failing builds.
    if (!ps.add(std::string(s.id), std::move(ast.statements.at(0)), err)) throw std::runtime_error(err);
  }
  return ps;
}

TEST(CedarPolicySetCache, KeepsBoundedSetsByTheirExactSources) {
  // Room for two sets and a bound of 200 bytes. The usual text is 36 characters long, so small
  // sets fit easily, while the padded one further down does not.
  cedar::PolicySetCache cache(2, 200);
  int builds = 0;
  // Counts each run of the builder, so a hit shows as an unchanged count. The builder reads
  // sources by reference, which is sound because the parameter lives until cache.get returns.
  auto get = [&](std::vector<cedar::PolicySource> sources) {
    return cache.get(sources, [&] {
      ++builds;
      return permit_each(sources);
    });
  };
  const char* text = "permit(principal, action, resource);";
  // Kept from the second time on.
  auto a = get({{"a", text}});
  // The first request builds a set but stores nothing, so sources asked for once take no room.
  EXPECT_EQ(cache.size(), 0u);
  a = get({{"a", text}});
  EXPECT_EQ(get({{"a", text}}), a);
  // One build for the first request and one for the second, which is kept; the third is a hit and
  // returns the same set.
  EXPECT_EQ(builds, 2);
  // Another id, another text, or the same texts split otherwise: another set.
  for (int i = 0; i < 2; ++i) {
    // The same text under another id must not return the set kept for "a", since the policy would
    // then carry the wrong name.
    EXPECT_EQ(get({{"b", text}})->policies()[0].id, "b");
    // The extra space changes nothing in the policy's meaning, yet it makes a different key:
    // sources are compared as text.
    EXPECT_NE(get({{"a", "permit(principal, action, resource );"}}), a);
  }
  // Two new sources, each built in both rounds before being kept, add four builds to the earlier
  // two.
  EXPECT_EQ(builds, 6);
  EXPECT_EQ(cache.size(), 2u);
  // The least recently used went first.
  EXPECT_NE(get({{"a", text}}), a);
  // Asking for "a" again after its eviction costs one build. That set is kept at once, as the last
  // request for it below adds no build.
  EXPECT_EQ(builds, 7);
  // A set over the byte bound is built each time, and evicts nothing.
  std::string big = std::string(200, ' ') + text;
  for (int i = 0; i < 3; ++i) get({{"big", big}});
  // Three requests, three builds: repetition does not get an oversized set kept.
  EXPECT_EQ(builds, 10);
  get({{"a", text}});
  // The set for "a" is still there after the oversized requests, so this request is a hit.
  EXPECT_EQ(builds, 10);
  // A failed build keeps nothing.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(get({{"x", text}, {"x", text}}), std::runtime_error);
  // Both sources have the id x, so the second add fails and the exception passes out through get.
  // The counter goes up before the throw, hence three more builds, and the two kept sets stay.
  EXPECT_EQ(builds, 13);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CedarPolicySetCache, ManyThreadsGetTheirOwnSets) {
  // Five different sources compete for three places, so hits, builds and evictions mix while eight
  // threads run.
  cedar::PolicySetCache cache(3, 1 << 20);
  const char* texts[] = {"permit(principal, action, resource);", "forbid(principal, action, resource);"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string id = "p" + std::to_string((i + t) % 5);
        // The text follows from the same number as the id: p0, p2 and p4 are permits, p1 and p3
        // are forbids. For i = 6 and t = 2 the number is 8 % 5 = 3, giving p3 with the forbid
        // text. A set returned for the wrong sources therefore shows in its id.
        const char* text = texts[(i + t) % 5 % 2];
        std::vector<cedar::PolicySource> sources{{id, text}};
        auto ps = cache.get(sources, [&] { return permit_each(sources); });
        const auto& entry = ps->policies().at(0);
        // The set is read after get has returned, when other threads may already have pushed it
        // out of the cache; its contents must still be intact.
        if (entry.id != id || entry.policy.text != text) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // How many sets remain depends on how the threads interleave, so the check is an upper bound.
  EXPECT_LE(cache.size(), 3u);
}

// ---- the JSON request function ----

std::string authorize(const std::string& in) { return cedar::authorize_request(in); }

// Catches RequestError alone; an exception of another type leaves the helper and fails the test.
// The fallback text starts with none of the expected messages, so a request that wrongly succeeds
// is noticed.
std::string error_of(const std::string& in) {
  try {
    cedar::authorize_request(in);
  } catch (const cedar::RequestError& e) {
    return e.what();
  }
  return "(no error)";
}

const char* kPermitAll = "permit(principal, action, resource);";

TEST(CedarAuthorizeRequest, DefaultsAndOutputShape) {
  // Input that is valid JSON but not an object, or whose fields have the wrong type, counts as an
  // empty request and is not an error. The comparison is on the exact text, so key order and the
  // absence of spaces are part of what is checked.
  const std::string empty = R"({"decision":"deny","determining_policies":[],"determining":[],"errors":[]})";
  for (const char* in : {"{}", "[]", "5", "\"x\"", "null", R"({"policies": 3, "entities": {}, "context": []})"})
    EXPECT_EQ(authorize(in), empty) << in;
  // Defaults of principal, action and resource.
  EXPECT_EQ(
      authorize(
          R"({"policies": [{"id": "p", "cedar": "permit(principal == Engine::\"engine\", action == Action::\"UnknownRequest\", resource == Request::\"UnknownRequest\");"}], "action": {"x": 1}})"),
      R"({"decision":"allow","determining_policies":["p"],"determining":[{"id":"p","cedar":"permit(principal == Engine::\"engine\", action == Action::\"UnknownRequest\", resource == Request::\"UnknownRequest\");"}],"errors":[]})");
  EXPECT_EQ(
      authorize(std::string(R"({"policies": [{"id": "allow-all", "cedar": ")") + kPermitAll + "\"}]}"),
      R"({"decision":"allow","determining_policies":["allow-all"],"determining":[{"id":"allow-all","cedar":"permit(principal, action, resource);"}],"errors":[]})");
  // The @id annotation comes out as rule_id, while id stays the name given by the request entry.
  // The advice is unescaped once, and cedar repeats the source with its annotations. The case
  // above shows that absent annotations leave out their keys.
  EXPECT_EQ(
      authorize(
          R"({"policies": [{"id": "a", "cedar": "@id(\"R1\")\n@advice(\"say \\\"hi\\\"\")\n@capability(\"cap\")\npermit(principal, action, resource);"}]})"),
      R"({"decision":"allow","determining_policies":["a"],"determining":[{"id":"a","capability":"cap","advice":"say \"hi\"","rule_id":"R1","cedar":"@id(\"R1\")\n@advice(\"say \\\"hi\\\"\")\n@capability(\"cap\")\npermit(principal, action, resource);"}],"errors":[]})");
}

TEST(CedarAuthorizeRequest, PolicyIds) {
  // Several statements get "#<index>"; templates neither count nor are added.
  std::string out = authorize(R"({"policies": [
      {"id": "p", "cedar": "permit(principal, action, resource); permit(principal == ?principal, action, resource); permit(principal, action, resource);"},
      {"id": "q", "cedar": "permit(principal == ?principal, action, resource); permit(principal, action, resource);"},
      {"id": "none", "cedar": ""}, {"id": "absent"}, 7]})");
  auto v = boost::json::parse(out);
  // In p the template between the two permits leaves no gap in the numbering. In q one statement
  // remains beside the template, so it keeps the bare id. An empty text, a missing text and the
  // entry 7 add nothing and raise no error.
  EXPECT_EQ(v.at("determining_policies"), boost::json::parse(R"(["p#0", "p#1", "q"])"));
  // An entry without "id" is "policy"; an empty id is kept.
  out = authorize(
      R"({"policies": [{"cedar": "permit(principal, action, resource);"}, {"id": "", "cedar": "permit(principal, action, resource);"}]})");
  EXPECT_EQ(boost::json::parse(out).at("determining_policies"), boost::json::parse(R"(["policy", ""])"));
}

TEST(CedarAuthorizeRequest, InputErrors) {
  struct E {
    const char* in;
    // The start of the message is compared; what the parser or the engine adds after it may change
    // freely.
    const char* prefix;
  };
  // Position 1:17 is the column just after the 16 characters of permit(principal, where the input
  // ends. Two entries without an id clash because both are named policy. In the x#1 row the clash
  // is with a generated name: the two statements of x become x#0 and x#1, and the first entry
  // already holds x#1.
  const E cases[] = {
      {"{", "invalid cedar_authorize input JSON: "},
      {"{} x", "invalid cedar_authorize input JSON: "},
      {R"({"policies": [{"id": "bad", "cedar": "permit(principal"}]})", "failed to parse policy 'bad': 1:17: "},
      {R"({"policies": [{"cedar": "permit(principal, action, resource);"}, {"cedar": "forbid(principal, action, resource);"}]})",
       "failed to add policy 'policy': "},
      {R"({"policies": [{"id": "x#1", "cedar": "permit(principal, action, resource);"}, {"id": "x", "cedar": "permit(principal, action, resource); permit(principal, action, resource);"}]})",
       "failed to add policy 'x#1': "},
      {R"({"principal": {"type": "User Name"}})", "invalid entity type 'User Name': "},
      {R"({"principal": {"type": ""}})", "invalid entity type '': "},
      {R"({"resource": {"type": "Doc", "parents": [{"type": "Folder"}]}})",
       "entity `parents` entry must have string `type` and `id`"},
      {R"({"resource": {"type": "Doc", "parents": [3]}})", "entity `parents` entry must have string `type` and `id`"},
      {R"({"resource": {"type": "Doc", "parents": [{"type": "1x", "id": "a"}]}})", "invalid entity type '1x': "},
      {R"({"entities": [{"type": "User", "id": ""}]})", "supporting `entities` entry must have string `type` and `id`"},
      {R"({"entities": [5]})", "supporting `entities` entry must have string `type` and `id`"},
      {R"({"entities": [{"type": "User Name", "id": "a"}]})", "invalid entity type 'User Name': "},
      {R"({"entities": [{"type": "Engine", "id": "engine"}]})", "failed to build entities: "},
      {R"({"principal": {"type": "G", "id": "a", "parents": [{"type": "G", "id": "b"}]},
           "entities": [{"type": "G", "id": "b", "parents": [{"type": "G", "id": "a"}]}]})",
       "failed to build entities: input graph has a cycle"},
      // The parse failure of a later policy comes first; an invalid type before a bad parent.
      {R"({"policies": [{"id": "b", "cedar": "nope"}], "principal": {"type": "A B"}})", "failed to parse policy 'b': "},
      {R"({"principal": {"type": "A B", "parents": [1]}})", "invalid entity type 'A B': "},
  };
  for (const auto& c : cases) {
    std::string e = error_of(c.in);
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the message begins with the prefix.
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << c.in << " -> " << e;
  }
  // The request names no principal, so the default Engine::"engine" is built, and the supporting
  // entity repeats that UID.
  EXPECT_EQ(error_of(R"({"entities": [{"type": "Engine", "id": "engine"}]})"),
            "failed to build entities: duplicate entity entry `Engine::\"engine\"`");
}

TEST(CedarAuthorizeRequest, PrincipalThatIsTheResource) {
  // Principal and resource with the same type and id: one entity when both build the same one.
  struct C {
    const char* principal;
    const char* resource;
    const char* entities;
    const char* want;  // the decision, or the error's text
  };
  // The second row differs in spelling but builds equal entities: the null attribute is dropped,
  // the lists compare as sets, the order and repetition of parents do not count, and the spaces
  // around User are trimmed. A real difference in attributes or parents is a duplicate entity
  // instead.
  const C cases[] = {
      {R"({"type": "User", "id": "a"})", R"({"type": "User", "id": "a"})", "[]", "allow"},
      {R"({"type": "User", "id": "a", "attrs": {"n": 1, "x": null, "s": [2, 1]},
           "parents": [{"type": "G", "id": "g"}, {"type": "G", "id": "h"}]})",
       R"({"type": " User ", "id": "a", "attrs": {"s": [1, 2, 1], "n": 1},
           "parents": [{"type": "G", "id": "h"}, {"type": "G", "id": "g"}, {"type": "G", "id": "h"}]})",
       R"([{"type": "G", "id": "g", "parents": [{"type": "G", "id": "top"}]}])", "allow"},
      // Defaults make the same UID as well.
      {R"({"type": "X"})", R"({"type": "X", "id": "engine"})", "[]", "allow"},
      {R"({"type": "User", "id": "a", "attrs": {"n": 1}})", R"({"type": "User", "id": "a", "attrs": {"n": 2}})", "[]",
       R"(failed to build entities: duplicate entity entry `User::"a"`)"},
      {R"({"type": "User", "id": "a", "attrs": {"n": 1}})", R"({"type": "User", "id": "a"})", "[]",
       R"(failed to build entities: duplicate entity entry `User::"a"`)"},
      {R"({"type": "User", "id": "a", "parents": [{"type": "G", "id": "g"}]})", R"({"type": "User", "id": "a"})", "[]",
       R"(failed to build entities: duplicate entity entry `User::"a"`)"},
      // A supporting entity that repeats it still fails.
      {R"({"type": "User", "id": "a"})", R"({"type": "User", "id": "a"})", R"([{"type": "User", "id": "a"}])",
       R"(failed to build entities: duplicate entity entry `User::"a"`)"},
  };
  // When the principal has n, the condition also checks that the single entity kept its attributes
  // and that G::"top" is reachable through the supporting entity g. Rows without n need only
  // principal == resource.
  const std::string policy =
      R"("policies": [{"id": "self", "cedar": "permit(principal, action, resource) when { principal == resource && (if principal has n then principal.n == 1 && principal.s == [1, 2] && principal in G::\"top\" else true) };"}])";
  for (const auto& c : cases) {
    std::string in = "{" + policy + R"(, "principal": )" + c.principal + R"(, "resource": )" + c.resource +
                     R"(, "entities": )" + c.entities + "}";
    // Holds either the decision or the error text, so one comparison with want serves both kinds
    // of row.
    std::string got;
    try {
      auto out = boost::json::parse(authorize(in));
      got = out.at("decision").as_string();
      EXPECT_EQ(out.at("errors").as_array().size(), 0u) << in;
    } catch (const cedar::RequestError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << in;
  }
}

TEST(CedarAuthorizeRequest, EntitiesAndValueConversion) {
  // principal: type given, id absent or empty -> "engine".
  for (const char* p : {R"({"type": "User"})", R"({"type": "User", "id": ""})", R"({"type": "User", "id": 5})"}) {
    std::string in =
        std::string(
            R"({"policies": [{"id": "p", "cedar": "permit(principal == User::\"engine\", action, resource);"}], "principal": )") +
        p + "}";
    EXPECT_EQ(boost::json::parse(authorize(in)).at("decision"), "allow") << p;
  }
  // Evaluates one condition against a fixed request. The result is "error" if the policy failed,
  // otherwise the decision, so a condition that is simply false gives "deny".
  auto decide = [](const std::string& cond) {
    auto req = boost::json::parse(R"({
      "principal": {"type": "User", "id": "u", "attrs": {"n": null, "five": 5, "big": 9223372036854775808,
                    "huge": 18446744073709551615, "frac": 1.5, "exp": 1e300, "small": 0.0001, "neg": -2.5e-7,
                    "list": [1, null, 2], "rec": {"a": null, "b": true}},
                    "parents": [{"type": "Group", "id": "g"}]},
      "resource": {"type": "Doc", "id": "d", "parents": [{"type": "Folder", "id": "f"}]},
      "action": "read",
      "context": {"x": null, "y": "s", "z": [[]]},
      "entities": [{"type": "Group", "id": "g", "parents": [{"type": "Group", "id": "top"}]},
                   {"type": "Folder", "id": "f", "attrs": {"name": "F"}}]})");
    boost::json::object pol;
    pol["id"] = "p";
    // The condition goes in as a JSON value, and serialize escapes its quotes; the rows can be
    // written as plain Cedar.
    pol["cedar"] = "permit(principal, action, resource) when { " + cond + " };";
    req.as_object()["policies"] = boost::json::array{pol};
    std::string in = boost::json::serialize(req);
    auto v = boost::json::parse(cedar::authorize_request(in));
    // Checked before the decision, because a permit that fails to evaluate also ends in deny and
    // would look like a false condition.
    if (!v.at("errors").as_array().empty()) return std::string("error");
    return std::string(v.at("decision").as_string());
  };
  // Nulls vanish at each level: as an attribute, inside a list, where [1, null, 2] equals [1, 2],
  // and inside a record. Integers above the signed 64-bit maximum become strings, beginning with
  // 9223372036854775808, one past it, and so do fractions. In the parents_missing row the error
  // itself proves the left side true, since && would otherwise have stopped with deny.
  const std::pair<const char*, const char*> cases[] = {
      {"!(principal has n)", "allow"},
      {"principal.five == 5", "allow"},
      {"principal.big == \"9223372036854775808\"", "allow"},
      {"principal.huge == \"18446744073709551615\"", "allow"},
      {"principal.frac == \"1.5\"", "allow"},
      {"principal.exp == \"1e300\"", "allow"},
      {"principal.small == \"0.0001\"", "allow"},
      {"principal.neg == \"-2.5e-7\"", "allow"},
      {"principal.list == [1, 2]", "allow"},
      {"principal.rec == {b: true}", "allow"},
      {"!(context has x) && context.y == \"s\" && context.z == [[]]", "allow"},
      {"principal in Group::\"top\"", "allow"},
      {"resource in Folder::\"f\" && resource.parents_missing", "error"},
      {"action == Action::\"read\"", "allow"},
      {"principal.n", "error"},
  };
  for (const auto& [cond, want] : cases) EXPECT_EQ(decide(cond), want) << cond;
}

TEST(CedarAuthorizeRequest, HostileInputIsAnError) {
  // A parent chain whose closure would need ~12.5 million links.
  std::string ents;
  // Entity i has i + 1 as its parent, so it has 5000 - i ancestors. The sum over the chain is 5000
  // * 5001 / 2 = 12,502,500 links from a fairly small input.
  for (int i = 0; i < 5000; ++i)
    ents += std::string(i ? "," : "") + R"({"type": "G", "id": ")" + std::to_string(i) +
            R"(", "parents": [{"type": "G", "id": ")" + std::to_string(i + 1) + R"("}]})";
  EXPECT_EQ(error_of(R"({"entities": [)" + ents + "]}")
                .rfind("failed to build entities: the entity hierarchy is too large", 0),
            0u);
  // Deep JSON nesting.
  std::string deep = R"({"context": {"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  // The expected prefix is that of a JSON parse error, so the nesting has to be refused while
  // reading, before any entity or policy is built.
  EXPECT_EQ(error_of(deep).rfind("invalid cedar_authorize input JSON: ", 0), 0u);
  // Deep policy nesting.
  std::string pol = R"({"policies": [{"id": "d", "cedar": "permit(principal, action, resource) when { )" +
                    std::string(50000, '(') + "true" + std::string(50000, ')') + R"( };"}]})";
  EXPECT_EQ(error_of(pol).rfind("failed to parse policy 'd': 1:", 0), 0u);
}

// Runs f on a thread with a small stack (as some embedding hosts give);
// unoptimised and sanitizer builds have much larger frames.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::size_t kSmallStack = 16 * 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif
// Waits for the thread to end before returning, so f may safely capture the caller's locals by
// reference. An exception must not leave f, as nothing on the new thread catches it.
void on_small_stack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the callable itself travels through the void pointer.
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  // A failed assertion returns from this helper alone. The caller then goes on with its output
  // still empty, which its own check reports.
  ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
  // body works on f, which lives in this frame, so the thread must finish before the function
  // returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(CedarAuthorizeRequest, DeepestAcceptedPoliciesFitASmallStack) {
  auto rep = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The chains are long but flat in the source, while the other rows really nest. Recursion in
  // parsing, evaluating or destroying such a policy has to fit the small stack; an overflow would
  // end the whole test program and not just fail a row.
  const std::string conds[] = {
      "1" + rep(" + 1", 1400) + " > 0",        // long operator chains
      "true" + rep(" && true", 1400),          // long boolean chains
      "context" + rep(".a", 1400) + " == 1",   // long access chains
      rep("(", 199) + "true" + rep(")", 199),  // deepest parentheses
      rep("if true then ", 199) + "true" + rep(" else false", 199),
      rep("[", 198) + rep("]", 198) + ".isEmpty()",
  };
  for (const auto& c : conds) {
    std::string out;
    // The thread writes out and this one reads it after the join, so no lock is needed.
    on_small_stack([&] {
      boost::json::object pol{{"id", "d"}, {"cedar", "permit(principal, action, resource) when { " + c + " };"}};
      boost::json::object req{{"policies", boost::json::array{pol}}};
      out = cedar::authorize_request(boost::json::serialize(req));
    });
    // Only the shape of the answer matters, not whether it allows. The request has no context, so
    // the access chain cannot find its first attribute, yet a decision must still come back.
    EXPECT_EQ(out.rfind("{\"decision\":", 0), 0u) << c.substr(0, 60);
  }
}

TEST(CedarAuthorizeRequest, EvaluationErrorsAreReported) {
  std::string out = authorize(
      R"({"policies": [{"id": "p", "cedar": "permit(principal, action, resource) when { principal.role == \"admin\" };"}]})");
  // The default principal has no attributes, so reading role fails. The permit is skipped, leaving
  // a deny with no determining policy, and the message names the policy by its request id.
  EXPECT_EQ(
      out,
      R"({"decision":"deny","determining_policies":[],"determining":[],"errors":["error while evaluating policy `p`: `Engine::\"engine\"` does not have the attribute `role`"]})");
}

TEST(CedarAuthorizeRequest, DoubleText) {
  // Whole numbers keep a trailing .0 and negative zero keeps its sign. The rows pin both changes
  // of notation: 1e15 is written in full but 1e16 with an exponent, and 1.25e-5 is written in full
  // but 1.5e-6 with an exponent.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},           {100.0, "100.0"},     {0.0, "0.0"},
      {-0.0, "-0.0"},         {1e16, "1e16"},       {1e15, "1000000000000000.0"},
      {1.25e-5, "0.0000125"}, {1.5e-6, "1.5e-6"},   {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.1, "0.1"},           {123.456, "123.456"}, {-1e-300, "-1e-300"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(cedar::json_double_text(d), want) << d;
}

}  // namespace
