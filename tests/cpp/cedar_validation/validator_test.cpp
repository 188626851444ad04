/*
 * Checks which policies pass validation against a schema and which errors the others give. Most
 * cases are table rows run through one helper against a shared schema, where a row holds a policy
 * and either no error or a part of the expected one. A policy is checked once for each combination
 * of principal, action and resource types that its scope admits, and many rows depend on which
 * combinations remain. The last two tests bring their own schemas, for namespaces and for very
 * deep expressions.
 */
#include <gtest/gtest.h>

#include <string>

#include "cedar/validate.hpp"

namespace {

// Gives three environments: view on Doc, edit on Doc and edit on Team, each with User as
// principal. admin has no appliesTo and so adds none. edit declares no context, which makes its
// context an empty record. The optional attributes, the tags on User alone and the enumerated
// Color each serve particular rows, so a change here can alter what many of them prove.
const char* kSchema = R"(
  entity Org;
  entity Team in [Org] { name: String };
  entity User in [Team] {
    name: String,
    age: Long,
    nick?: String,
    manager?: User,
    teams: Set<Team>,
    profile: { email: String, phone?: String },
  } tags Long;
  entity Doc { owner: User, level: Long };
  entity Color enum ["red", "green"];
  action view appliesTo {
    principal: [User],
    resource: [Doc],
    context: { mfa: Bool, ip?: ipaddr, at: datetime },
  };
  action edit in [view] appliesTo { principal: User, resource: [Doc, Team] };
  action admin;
)";

struct Case {
  const char* policy;
  const char* error;  // nullptr: valid; else a part of the error text
};

// The array decays to a pointer, so the count comes separately. The checks are non-fatal and print
// the policy, so one run reports all failing rows. A null error demands an empty result, while a
// text has to occur somewhere in it.
void run(const Case* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string r = cedar::validate_with_schema(cases[i].policy, kSchema);
    if (!cases[i].error)
      EXPECT_EQ(r, "") << cases[i].policy;
    else
      EXPECT_NE(r.find(cases[i].error), std::string::npos) << cases[i].policy << "\n  got: " << r;
  }
}

}  // namespace

// A `has` test makes an optional attribute usable in whatever runs only after the test succeeded:
// the right side of `&&`, the `then` branch, or a later condition. After `||` the attribute is
// usable if both sides tested it. In the row with `resource is Doc`, the test is false for edit on
// Team, so resource.owner is not checked there although Team has no owner. `has` on an undeclared
// attribute is no error either; it is false, which leaves the operand after `&&` unchecked.
TEST(Validator, AcceptsWellTypedPolicies) {
  const Case cases[] = {
      {"permit(principal, action, resource);", nullptr},
      {"permit(principal, action == Action::\"view\", resource) when { context.mfa && principal.age > 18 };", nullptr},
      {"permit(principal, action in Action::\"view\", resource) when { resource has level };", nullptr},
      {"permit(principal is User in Org::\"o\", action, resource is Team);", nullptr},
      {"permit(principal == ?principal, action, resource in ?resource);", nullptr},
      {"@capability(\"1 + \\\"a\\\"\") @advice(\"}\") permit(principal, action, resource);", nullptr},
      // Capabilities from `has`, through `&&`, `if` and later conditions.
      {"permit(principal, action, resource) when { principal has nick && principal.nick == \"x\" };", nullptr},
      {"permit(principal, action, resource) when { principal has manager && principal.manager has nick && "
       "principal.manager.nick like \"a*\" };",
       nullptr},
      {"permit(principal, action, resource) when { principal.profile has phone && principal.profile.phone != \"\" };",
       nullptr},
      {"permit(principal, action, resource) when { if principal has nick then principal.nick == \"a\" else true };",
       nullptr},
      {"permit(principal, action, resource) when { principal has nick } when { principal.nick == \"a\" };", nullptr},
      {"permit(principal, action, resource) when { (principal has nick || principal has nick) && principal.nick == "
       "\"a\" };",
       nullptr},
      {"permit(principal, action, resource) when { principal.hasTag(\"k\") && principal.getTag(\"k\") > 1 };", nullptr},
      // Operands that cannot be evaluated are not checked.
      {"permit(principal, action, resource) when { true || 1 + \"a\" };", nullptr},
      {"permit(principal, action, resource) when { false && 1 + \"a\" };", nullptr},
      {"permit(principal, action, resource) when { if false then 1 + \"a\" else true };", nullptr},
      {"permit(principal, action, resource) when { false } when { 1 + \"a\" };", nullptr},
      {"permit(principal, action, resource) when { principal has bogus && principal.bogus };", nullptr},
      {"permit(principal, action == Action::\"view\", resource) when { action == Action::\"edit\" && 1 + \"a\" };",
       nullptr},
      // Literals of different types compare to false; so do distinct entity types.
      {"permit(principal, action, resource) when { 1 == \"a\" || principal == resource };", nullptr},
      {"permit(principal, action, resource) when { principal in Org::\"o\" && principal.teams.contains(Team::\"t\") };",
       nullptr},
      {"permit(principal, action, resource) when { resource is Doc && resource.owner == principal };", nullptr},
      {"permit(principal, action, resource) when { Color::\"red\" != Color::\"green\" && User::\"u\".age > 1 };",
       nullptr},
      {"permit(principal, action == Action::\"view\", resource) when { context has ip && "
       "context.ip.isInRange(ip(\"10.0.0.0/8\")) && context.at < datetime(\"2024-01-01\") && "
       "context.at.offset(duration(\"1h\")) > context.at };",
       nullptr},
      {"permit(principal, action, resource) when { [1, 2].containsAll([3]) && {a: 1, b: [true]}.b.contains(false) };",
       nullptr},
      {"permit(principal, action, resource) when { decimal(\"1.5\").lessThan(decimal(\"2.0\")) };", nullptr},
  };
  // The size is taken from the array, so a new row needs no count to be updated.
  run(cases, std::size(cases));
}

// Several rows are near misses of accepted policies. After `principal has nick ||` the right side
// runs when the attribute is absent, so its use is refused. `hasTag("k")` says nothing about tag
// "j". 1 == "a" is allowed between literals, but comparing age with name is not. User and Doc may
// be compared with `==`, yet they cannot be the two branches of one `if`.
TEST(Validator, ReportsTypeErrors) {
  // Unknown names and enumerated values are checked even in operands that cannot run:
  // Color::"blue" is reported behind `false &&`, where a type error would be ignored. `principal
  // has name` does not count as constantly true although name is required, so the operand after
  // `||` is still checked. A scope that leaves no environment, such as a Doc as principal or the
  // action admin, is an error in itself.
  const Case cases[] = {
      {"permit(principal == Usr::\"a\", action, resource);", "policy0: unknown entity type `Usr`"},
      {"permit(principal, action, resource) when { principal is Usr };", "unknown entity type `Usr`"},
      {"permit(principal, action == Action::\"delete\", resource);", "unknown action Action::\"delete\""},
      {"permit(principal, action, resource) when { false && Color::\"blue\" == resource };",
       "Color::\"blue\" is not one of the values of the enumerated type `Color`"},
      {"permit(principal == Doc::\"d\", action, resource);", "no action in the schema applies"},
      {"permit(principal, action == Action::\"admin\", resource);", "no action in the schema applies"},
      {"permit(principal, action in [], resource);", "empty set literals are not allowed"},
      {"permit(principal, action, resource) when { principal.nam == \"\" };",
       "attribute `nam` not found on entity type `User`"},
      {"permit(principal, action == Action::\"edit\", resource) when { context.mfa };", "attribute `mfa` not found"},
      {"permit(principal, action, resource) when { principal.nick == \"a\" };",
       "`nick` of entity type `User` is optional"},
      {"permit(principal, action, resource) when { principal has nick || principal.nick == \"a\" };", "is optional"},
      {"permit(principal, action, resource) when { principal.profile.phone == \"a\" };", "is optional"},
      {"permit(principal, action, resource) when { principal has name || 1 + \"a\" };", "`+` expects two Longs"},
      {"permit(principal, action, resource) when { principal.name > 3 };", "`>` expects"},
      {"permit(principal, action, resource) when { principal.age == principal.name };",
       "incompatible types Long and String"},
      {"permit(principal, action, resource) when { principal.age };", "a condition must be a Bool, not Long"},
      {"permit(principal, action, resource) unless { \"yes\" };", "a condition must be a Bool"},
      {"permit(principal, action, resource) when { (if principal.age > 1 then 1 else \"a\") == 1 };",
       "branches of `if` have incompatible types"},
      {"permit(principal, action, resource) when { (if principal.age > 1 then principal else resource) == principal };",
       "incompatible types User and Doc"},
      {"permit(principal, action, resource) when { [1, \"a\"].contains(1) };", "mixes elements of incompatible types"},
      {"permit(principal, action, resource) when { [].isEmpty() };", "empty set literals are not allowed"},
      {"permit(principal, action, resource) when { principal.teams.contains(principal) };",
       "`contains` looks for a User"},
      {"permit(principal, action, resource) when { principal.getTag(\"k\") > 1 };", "without a `hasTag` test"},
      {"permit(principal, action, resource) when { principal.hasTag(\"k\") && principal.getTag(\"j\") > 1 };",
       "without a `hasTag` test"},
      {"permit(principal, action, resource) when { resource.getTag(\"k\") > 1 };", "has no tags"},
      {"permit(principal, action, resource) when { ip(\"nope\").isIpv4() };", "ip(\"nope\") is not a valid ipaddr"},
      {"permit(principal, action, resource) when { decimal(principal.name).lessThan(decimal(\"1.0\")) };",
       "must be called with a string literal"},
      {"permit(principal, action, resource) when { ip(\"1.1.1.1\").isIpv4(1) };",
       "`isIpv4` expects 0 arguments, got 1"},
      {"permit(principal, action, resource) when { decimal(\"1.0\") < decimal(\"2.0\") };", "`<` expects"},
      {"permit(principal, action, resource) when { ip(\"1.1.1.1\").lessThan(decimal(\"1.0\")) };",
       "`lessThan` expects decimal as its receiver, got ipaddr"},
      {"permit(principal, action, resource) when { principal in 1 };", "right operand of `in`"},
      {"permit(principal, action, resource) when { 1 in principal };", "left operand of `in`"},
      {"permit(principal, action, resource) when { principal.age.foo == 1 };", "has no attributes"},
      {"permit(principal, action, resource) when { 1 has foo };", "`has` applied to a Long"},
      {"permit(principal, action, resource) when { \"a\" is User };", "`is` expects an entity"},
      {"permit(principal, action, resource) when { -principal.name == 1 };", "`-` expects a Long"},
      {"permit(principal, action, resource) when { principal.name.isEmpty() };", "`isEmpty` expects a set"},
      {"permit(principal, action, resource) when { 1 like \"a\" };", "`like` expects a String"},
      {"permit(principal, action, resource) when { !1 };", "operand of `!` must be a Bool"},
  };
  // Most rows match a fragment of the message; the first one also pins the policy0 prefix.
  run(cases, std::size(cases));
}

// One failing environment is enough to refuse a policy. edit applies to Doc and Team, and the
// error comes from Team, which has no level. The policy with the misspelt attribute nam fails in
// all three environments of the schema with the same text, and exact equality shows that the
// repeats are dropped.
TEST(Validator, ChecksEveryEnvironmentTheScopeAdmits) {
  // `resource.level` holds for Doc but not for Team, the other resource of edit.
  EXPECT_NE(cedar::validate_with_schema("permit(principal, action == Action::\"edit\", resource) when "
                                        "{ resource.level > 1 };",
                                        kSchema)
                .find("attribute `level` not found on entity type `Team`"),
            std::string::npos);
  // `resource is Doc` in the scope removes the Team environment, so the same condition now passes.
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action == Action::\"edit\", resource is Doc) when "
                                        "{ resource.level > 1 };",
                                        kSchema),
            "");
  // The same error from several environments is reported once.
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action, resource) when { principal.nam };", kSchema),
            "policy0: attribute `nam` not found on entity type `User`");
}

// write is a member of read, not the reverse. So `action in` App's read admits both actions, while
// for the action read a test against write is false, and the ill-typed sum after `&&` is left
// unchecked.
TEST(Validator, NamespacesAndActionGroups) {
  const char* schema = R"(
    namespace App {
      entity User;
      action read appliesTo { principal: User, resource: User };
      action write in read appliesTo { principal: User, resource: User };
    }
    namespace Other { action read; }
  )";
  EXPECT_EQ(
      cedar::validate_with_schema("permit(principal is App::User, action in App::Action::\"read\", resource);", schema),
      "");
  // A policy sits outside any namespace, so a bare Action is not taken to mean App::Action even
  // though both namespaces declare a read.
  EXPECT_NE(cedar::validate_with_schema("permit(principal, action == Action::\"read\", resource);", schema)
                .find("unknown action Action::\"read\""),
            std::string::npos);
  // The two actions share the id read but have the types App::Action and Other::Action, and one
  // list may not mix them.
  EXPECT_NE(cedar::validate_with_schema(
                "permit(principal, action in [App::Action::\"read\", Other::Action::\"read\"], resource);", schema)
                .find("different types"),
            std::string::npos);
  // `action in` on literals is decided by the action hierarchy.
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action == App::Action::\"read\", resource) when "
                                        "{ action in App::Action::\"write\" && 1 + \"a\" };",
                                        schema),
            "");
}

// Chains of about 1400 operators give expression trees of that depth, so these cases fail if the
// checker runs out of stack or sets a lower limit than the parser. Two chains must be accepted and
// one must still have its error found.
TEST(Validator, DeepPoliciesNearTheParserLimit) {
  const char* schema = "entity U { a: U, b: Long, c?: Bool }; action x appliesTo { principal: U, resource: U };";
  // Joins n copies of s with sep between them: "1", " + " and 3 give "1 + 1 + 1". The first copy
  // is always there, so n below 1 acts like 1.
  auto repeat = [](const std::string& s, const std::string& sep, int n) {
    std::string out = s;
    for (int i = 1; i < n; ++i) out += sep + s;
    return out;
  };
  std::string attrs = "principal";
  // Attribute a of U is again a U, so the type stays the same at every step until the final .b
  // yields a Long.
  for (int i = 0; i < 1400; ++i) attrs += ".a";
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action, resource) when { " + attrs + ".b == 1 };", schema),
            "");
  // c is optional, so the last operand is valid only if the result of the `has` tests is carried
  // through the whole chain of `&&`.
  std::string ands = repeat("principal has c", " && ", 1400) + " && principal.c";
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action, resource) when { " + ands + " };", schema), "");
  // `+` binds tighter than `==` and groups to the left, so the string is the right operand of the
  // outermost addition, with the 1400 ones nested below it on the left.
  std::string sums = repeat("1", " + ", 1400) + " + \"x\" == 2";
  EXPECT_NE(cedar::validate_with_schema("permit(principal, action, resource) when { " + sums + " };", schema)
                .find("`+` expects two Longs"),
            std::string::npos);
}
