/*
 * Evaluates Cedar expressions given as source text and compares each outcome with expected text.
 * One fixture holds a small entity store and a request; it parses an expression, evaluates it
 * against both, and turns either the value or an EvalError into a string that the table runner
 * checks. No other exception is caught there, so a row whose text does not parse fails its whole
 * test. The last test leaves expressions aside and inspects the ancestor sets built when entities
 * are loaded from JSON.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/json.hpp"
#include "cedar/parser.hpp"

namespace {

// The hierarchy is alice in g in top, with g and top of type Group, plus a photo whose owner is
// alice. The missing-entity rows depend on what the store lacks: User::"bob" is named only as
// alice's boss, and User::"ghost" appears nowhere in it.
struct Fixture {
  cedar::Entities entities;
  cedar::Request req;
  Fixture() {
    // A uid is accepted both as a bare type and id pair and wrapped in `__entity`. Attribute
    // values that are entities or extension values use the `__entity` and `__extn` wrappers here.
    entities = cedar::entities_from_json(boost::json::parse(R"([
      {"uid": {"type": "User", "id": "alice"}, "parents": [{"type": "Group", "id": "g"}],
       "attrs": {"name": "Alice", "age": 30, "boss": {"__entity": {"type": "User", "id": "bob"}},
                 "ip": {"__extn": {"fn": "ip", "arg": "10.1.2.3"}}, "rec": {"x": {"y": 1}}},
       "tags": {"t": "tv"}},
      {"uid": {"__entity": {"type": "Group", "id": "g"}}, "parents": [{"type": "Group", "id": "top"}]},
      {"uid": {"type": "Group", "id": "top"}},
      {"uid": {"type": "Photo", "id": "p"}, "attrs": {"owner": {"__entity": {"type": "User", "id": "alice"}}}}
    ])"));
    req.principal = std::make_shared<const cedar::EntityUID>("User", "alice");
    req.action = std::make_shared<const cedar::EntityUID>("Action", "view");
    req.resource = std::make_shared<const cedar::EntityUID>("Photo", "p");
    req.context = cedar::context_from_json(boost::json::parse(R"({"flag": true, "n": 5, "s": "hello"})"));
  }
  // The value's text, or "error: <message>".
  std::string eval(const std::string& text) const {
    try {
      // The parse result is a temporary that lasts to the end of the full expression, so the tree
      // still exists while the value is evaluated and rendered.
      return cedar::evaluate(*cedar::parse_expression(text), req, entities).to_string();
    } catch (const cedar::EvalError& e) {
      // The runner tells errors from values by this prefix, so changing it means changing the
      // tables too.
      return std::string("error: ") + e.what();
    }
  }
};

struct Case {
  const char* expr;
  const char* result;  // value text, or a prefix "error: ..." of the error
};

// Values must match exactly, errors only by their beginning, so "error: type error" also accepts
// "error: type error: expected long, got string". The checks are non-fatal EXPECTs: one wrong row
// does not hide the rows after it.
void run(const Fixture& f, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::string got = f.eval(c.expr);
    std::string want = c.result;
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    if (want.rfind("error", 0) == 0)
      EXPECT_EQ(got.rfind(want, 0), 0u) << c.expr << " -> " << got;
    else
      EXPECT_EQ(got, want) << c.expr;
  }
}

// Overflow is an evaluation error and never wraps. 4611686018427387904 is 2^62, so doubling it
// lands one past the largest long. The smallest long is fine as a literal, but negating it in
// parentheses has no representable result.
TEST(CedarEval, Arithmetic) {
  Fixture f;
  run(f, {
             {"1 + 2 * 3 - 4", "3"},
             {"9223372036854775807 + 1", "error: integer overflow while attempting to add"},
             {"-9223372036854775808 - 1", "error: integer overflow while attempting to subtract"},
             {"4611686018427387904 * 2", "error: integer overflow while attempting to multiply"},
             {"-(-9223372036854775808)", "error: integer overflow while attempting to negate"},
             {"-9223372036854775808", "-9223372036854775808"},
             {"context.n * -2", "-10"},
             {"1 + \"a\"", "error: type error: expected long, got string"},
             {"3 < 4", "true"},
             {"4 <= 4", "true"},
             {"\"a\" < \"b\"", "error: type error"},
         });
}

// An operand that is skipped is not type-checked, so `false && (1 + "a" == 2)` is false. One that
// is reached must be a bool even when it alone decides the result: `false || 1` is an error, not
// 1. Likewise `if` evaluates only the branch it takes.
TEST(CedarEval, ShortCircuitAndTypes) {
  Fixture f;
  run(f, {
             {"false && (1 + \"a\" == 2)", "false"},
             {"true || principal.nope", "true"},
             {"true && principal.nope", "error: `User::\"alice\"` does not have the attribute `nope`"},
             {"false || 1", "error: type error: expected bool, got long"},
             {"1 && true", "error: type error: expected bool"},
             {"if context.flag then 1 else 1 + \"x\"", "1"},
             {"if 1 then 1 else 2", "error: type error"},
             {"!context.flag", "false"},
             {"!1", "error: type error"},
         });
}

// Comparing different types with `==` gives false instead of an error. Sets ignore order and
// repetition, so [1, 2, 2, 3] equals [3, 2, 1], and decimals compare by value, so 1.0 equals
// 1.0000.
TEST(CedarEval, EqualityAndSets) {
  Fixture f;
  run(f, {
             {"1 == \"1\"", "false"},
             {"[1, 2, 2, 3] == [3, 2, 1]", "true"},
             {"{a: 1, b: [true]} == {b: [true], a: 1}", "true"},
             {"User::\"alice\" == principal", "true"},
             {"User::\"alice\" != User::\"bob\"", "true"},
             {"[1, 2].contains(2)", "true"},
             {"[1, [2]].contains([2])", "true"},
             {"[1, 2].containsAll([2, 1])", "true"},
             {"[1, 2].containsAll([3])", "false"},
             {"[1, 2].containsAny([3, 1])", "true"},
             {"[].containsAny([1])", "false"},
             {"[].isEmpty()", "true"},
             {"1.contains(1)", "error: type error: expected set"},
             {"[1].containsAll(1)", "error: type error: expected set"},
             {"decimal(\"1.0\") == decimal(\"1.0000\")", "true"},
             {"ip(\"10.0.0.1\") == ip(\"10.0.0.1\")", "true"},
         });
}

// `in` is reflexive even for an entity absent from the store, and follows parents transitively:
// alice reaches top through g. For an absent entity, `has` and `hasTag` answer false, while
// reading an attribute or a tag is an error. A dotted `has` is false as soon as one step is
// missing, as in `principal has nope.x`.
TEST(CedarEval, HierarchyAttributesAndTags) {
  Fixture f;
  run(f, {
             {"principal in Group::\"top\"", "true"},
             {"principal in principal", "true"},
             {"principal in [Group::\"x\", Group::\"g\"]", "true"},
             {"principal in []", "false"},
             {"User::\"ghost\" in User::\"ghost\"", "true"},
             {"User::\"ghost\" in Group::\"g\"", "false"},
             {"Group::\"top\" in principal", "false"},
             {"1 in Group::\"g\"", "error: type error"},
             {"principal in [1]", "error: type error"},
             {"principal in 1", "error: type error"},
             {"principal has name", "true"},
             {"principal has \"nope\"", "false"},
             {"User::\"ghost\" has name", "false"},
             {"principal has rec.x.y", "true"},
             {"principal has rec.x.z", "false"},
             {"principal has nope.x", "false"},
             {"1 has a", "error: type error"},
             {"principal.name", "\"Alice\""},
             {"principal[\"age\"]", "30"},
             {"principal.boss", "User::\"bob\""},
             {"principal.boss.name", "error: entity `User::\"bob\"` does not exist"},
             {"resource.owner == principal", "true"},
             {"context.s", "\"hello\""},
             {"context.nope", "error: record does not have the attribute `nope`"},
             {"{a: 1}.a", "1"},
             {"\"s\".a", "error: type error"},
             {"principal.hasTag(\"t\")", "true"},
             {"principal.hasTag(\"u\")", "false"},
             {"principal.getTag(\"t\")", "\"tv\""},
             {"principal.getTag(\"u\")", "error: `User::\"alice\"` does not have the tag `u`"},
             {"User::\"ghost\".hasTag(\"t\")", "false"},
             {"User::\"ghost\".getTag(\"t\")", "error: entity `User::\"ghost\"` does not exist"},
             {"principal.hasTag(1)", "error: type error"},
             {"principal is User", "true"},
             {"principal is Group", "false"},
             {"principal is User in Group::\"top\"", "true"},
             {"1 is User", "error: type error"},
         });
}

// `*` matches any run of characters, including none, and `\*` a literal star. "aa" fails against
// "a*a*a" because the three letters need three separate characters, whereas both stars in "a*b*"
// may match nothing in "ab".
TEST(CedarEval, Like) {
  Fixture f;
  run(f, {
             {"\"abc\" like \"a*c\"", "true"},
             {"\"abc\" like \"abc\"", "true"},
             {"\"abc\" like \"ab\"", "false"},
             {"\"\" like \"*\"", "true"},
             {"\"a*c\" like \"a\\*c\"", "true"},
             {"\"abc\" like \"a\\*c\"", "false"},
             {"\"ab\" like \"a*b*\"", "true"},
             {"\"aXbXc\" like \"*X*X*\"", "true"},
             {"\"aXc\" like \"*X*X*\"", "false"},
             {"\"aa\" like \"a*a*a\"", "false"},
             {"\"caf\u00e9!\" like \"caf*!\"", "true"},
             {"1 like \"*\"", "error: type error"},
         });
}

// Decimals are ordered through methods such as lessThan and reject `<`, while datetimes and
// durations accept it if both sides have the same type. 11:35 is 11 * 60 + 35 = 695 minutes.
// -1d12h is minus 36 hours, which truncates to -1 day.
TEST(CedarEval, Extensions) {
  Fixture f;
  run(f, {
             {"decimal(\"1.5\").lessThan(decimal(\"2.0\"))", "true"},
             {"decimal(\"1.5\").greaterThanOrEqual(decimal(\"1.5\"))", "true"},
             {"decimal(\"1.23456\")", "error: error while evaluating `decimal` extension function"},
             {"decimal(1)", "error: type error: expected string"},
             {"decimal(\"1.5\") < decimal(\"2.0\")", "error: type error"},
             {"decimal(\"1.0\").lessThan(1)", "error: type error"},
             {"principal.ip.isInRange(ip(\"10.0.0.0/8\"))", "true"},
             {"ip(\"127.0.0.1\").isLoopback()", "true"},
             {"ip(\"::1\").isIpv6()", "true"},
             {"ip(\"1.2.3\")", "error: error while evaluating `ip`"},
             {"datetime(\"2024-10-15\") < datetime(\"2024-10-16\")", "true"},
             {"datetime(\"2024-10-15\") >= datetime(\"2024-10-15T00:00:00Z\")", "true"},
             {"datetime(\"2024-10-15\") < 5", "error: type error"},
             {"duration(\"1h\") <= duration(\"60m\")", "true"},
             {"duration(\"1h\") < datetime(\"2024-10-15\")", "error: type error"},
             {"datetime(\"2024-10-15T11:35:00Z\").toTime().toMinutes()", "695"},
             {"datetime(\"2024-10-15T11:35:00Z\").toDate() == datetime(\"2024-10-15\")", "true"},
             {"datetime(\"2024-10-15\").offset(duration(\"1d\")) == datetime(\"2024-10-16\")", "true"},
             {"datetime(\"2024-10-16\").durationSince(datetime(\"2024-10-15\")).toHours()", "24"},
             {"duration(\"-1d12h\").toDays()", "-1"},
             {"ip(\"1.2.3.4\").offset(1)", "error: type error"},
             {"decimal(\"1.0\", \"2.0\")", "error: wrong number of arguments"},
         });
}

TEST(CedarEval, DeepValuesDoNotOverflowTheStack) {
  // The deepest expression the parser accepts evaluates fine.
  Fixture f;
  std::string e = "1";
  // Each round adds one to the sum, so 1 plus 1000 ones gives 1001. The parser tests refuse the
  // same kind of chain at 200000 terms.
  for (int i = 0; i < 1000; ++i) e += " + 1";
  EXPECT_EQ(f.eval(e), "1001");
}

TEST(CedarEntities, ClosureHoldsEveryAncestorOnce) {
  // A diamond whose two sides share a parent outside the store, and a chain
  // long enough to be searched by halving.
  std::string chain;
  // Entry i names i + 1 as its parent, so the last one, 19, points to C::"20", which has no entry
  // of its own. Each piece starts with a comma because it is appended after the last N entity.
  for (int i = 0; i < 20; ++i)
    chain += R"(,{"uid": {"type": "C", "id": ")" + std::to_string(i) + R"("}, "parents": [{"type": "C", "id": ")" +
             std::to_string(i + 1) + R"("}]})";
  auto es = cedar::entities_from_json(boost::json::parse(R"([
    {"uid": {"type": "N", "id": "a"}, "parents": [{"type": "N", "id": "b"}, {"type": "N", "id": "c"}]},
    {"uid": {"type": "N", "id": "b"}, "parents": [{"type": "N", "id": "d"}, {"type": "N", "id": "x"}]},
    {"uid": {"type": "N", "id": "c"}, "parents": [{"type": "N", "id": "d"}, {"type": "N", "id": "x"}]},
    {"uid": {"type": "N", "id": "d"}})" + chain + "]"));
  // The lookup result is dereferenced unchecked, so call this only for entities with an entry, not
  // for N::"x" or C::"20". The set drops repeats while n counts every element, so the two differ
  // exactly when an ancestor is stored twice.
  auto ancestors = [&](const char* type, const char* id) {
    std::set<std::string> out;
    std::size_t n = 0;
    for (const auto& u : es.find(cedar::EntityUID(type, id))->ancestors) {
      out.insert(u.to_string());
      ++n;
    }
    EXPECT_EQ(n, out.size()) << "duplicates among " << type << "::" << id;
    return out;
  };
  // d and x are reachable through both b and c, yet each may appear once. x counts as an ancestor
  // although it has no entry.
  EXPECT_EQ(ancestors("N", "a"), (std::set<std::string>{"N::\"b\"", "N::\"c\"", "N::\"d\"", "N::\"x\""}));
  EXPECT_EQ(ancestors("N", "b"), (std::set<std::string>{"N::\"d\"", "N::\"x\""}));
  EXPECT_TRUE(ancestors("N", "d").empty());
  const auto& c0 = es.find(cedar::EntityUID("C", "0"))->ancestors;
  EXPECT_EQ(c0.size(), 20u);
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(c0.contains(cedar::EntityUID("C", std::to_string(i)))) << i;
  // An entity is not listed among its own ancestors, so the reflexive case of `in` cannot come
  // from this set. D::"1" shares its id with a real ancestor and must still miss, since the type
  // is part of the key.
  EXPECT_FALSE(c0.contains(cedar::EntityUID("C", "0")));
  EXPECT_FALSE(c0.contains(cedar::EntityUID("D", "1")));
}

}  // namespace
