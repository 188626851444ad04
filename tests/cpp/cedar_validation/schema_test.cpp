/*
 * Checks that schema text is turned into resolved entity types and actions, and that bad text is
 * refused with a positioned message. Two helpers reduce a result to a string, the printed type of
 * an attribute or the error text, so that most checks are string comparisons. The tests go from
 * full schemas and name resolution, through small accepted and refused texts, to generated inputs
 * that would cost too much stack, time or memory if the parser set no bounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "cedar/schema/schema.hpp"

using namespace cedar::schema;

namespace {

// Gives a marker text instead of failing when the entity or attribute is absent, so the mismatch
// shown by the caller says which lookup went wrong. An optional attribute gets a leading "?", as
// in "?Long".
std::string type_of_attr(const Schema& s, const std::string& entity, const std::string& attr) {
  const auto* e = s.entity_type(entity);
  if (!e) return "<no entity " + entity + ">";
  auto it = e->attrs.find(attr);
  if (it == e->attrs.end()) return "<no attribute " + attr + ">";
  return (it->second.required ? "" : "?") + to_string(*it->second.type);
}

// An empty result means the text was accepted. Only SchemaError is caught, so an exception of
// another type escapes and fails the calling test.
std::string error_of(const std::string& text) {
  try {
    parse_schema(text);
  } catch (const SchemaError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SchemaParse, ReadsEntitiesActionsAndHierarchy) {
  Schema s = parse_schema(R"(
    // comments are allowed
    @doc("users") entity User in [Team] = {
      "name": String,
      age?: Long,
      @doc("x") groups: Set<Team>,
      home: { city: String, zip?: Long, },
    } tags Set<String>;
    entity Team in Org;
    entity Org;
    entity A, B;
    entity Color enum ["red", "green"];
    action read, "write a" in [all] appliesTo {
      principal: [User, Team], resource: A, context: { ip: ipaddr, at?: __cedar::datetime }
    };
    action all;
    action edit in read appliesTo { principal: User, resource: [A, B], };
  )");
  EXPECT_EQ(type_of_attr(s, "User", "name"), "String");
  EXPECT_EQ(type_of_attr(s, "User", "age"), "?Long");
  EXPECT_EQ(type_of_attr(s, "User", "groups"), "Set<Team>");
  EXPECT_EQ(type_of_attr(s, "User", "home"), "{city: String, zip?: Long}");
  // Fatal, because the next line dereferences the tag type; an entity declared without tags leaves
  // it null, as Team shows.
  ASSERT_TRUE(s.entity_type("User")->tags);
  EXPECT_EQ(to_string(*s.entity_type("User")->tags), "Set<String>");
  EXPECT_FALSE(s.entity_type("Team")->tags);
  // Ancestors are transitive.
  EXPECT_EQ(s.entity_type("User")->ancestors, (std::set<std::string>{"Team", "Org"}));
  EXPECT_TRUE(s.descendant_type("User", "Org"));
  EXPECT_TRUE(s.descendant_type("A", "A"));
  EXPECT_FALSE(s.descendant_type("Org", "User"));
  EXPECT_TRUE(s.entity_type("Color")->is_enum);
  EXPECT_EQ(s.entity_type("Color")->enum_ids, (std::vector<std::string>{"red", "green"}));

  // One declaration may name several actions, and each name gets its own entry: read, "write a",
  // all and edit make four.
  ASSERT_EQ(s.actions.size(), 4u);
  const ActionInfo* w = s.action("Action", "write a");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->principals, (std::vector<std::string>{"User", "Team"}));
  EXPECT_EQ(w->resources, (std::vector<std::string>{"A"}));
  // Attributes print in name order, not in the order written, and a builtin type loses its
  // __cedar:: qualifier.
  EXPECT_EQ(to_string(*w->context), "{at?: datetime, ip: ipaddr}");
  const ActionInfo* e = s.action("Action", "edit");
  ASSERT_NE(e, nullptr);
  // edit names read as its parent, and read was declared in all, so both count as ancestors.
  EXPECT_EQ(e->ancestors, (std::set<ActionKey>{{"Action", "read"}, {"Action", "all"}}));
  // An appliesTo without a context gives an empty record rather than a null type, so dereferencing
  // it is valid.
  EXPECT_EQ(to_string(*e->context), "{}");
  // An action without appliesTo applies to nothing.
  EXPECT_TRUE(s.action("Action", "all")->principals.empty());
}

TEST(SchemaParse, ResolvesNamesLikeTheReference) {
  Schema s = parse_schema(R"(
    type Shared = { v: Long };
    entity Top;
    namespace Demo {
      entity Host { ip: ipaddr, bw: decimal, s: String, raw: __cedar::String, sh: Shared, top: Top };
      entity String { groups: Set<__cedar::String> };
      type ipaddr = { repr: String, isV4: Bool };
      action go in [Action::"base"] appliesTo { principal: Host, resource: Demo::Host, context: Shared };
      action base;
    }
    namespace Other {
      action x in Demo::Action::"go";
    }
  )");
  // common type > entity type > builtin; the namespace before the empty one.
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "ip"), "{isV4: Bool, repr: Demo::String}");
  // Neither Demo nor the empty namespace declares decimal, so the lookup ends at the builtin type.
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "bw"), "decimal");
  // Demo's own entity String hides the builtin one; the qualified __cedar::String on the raw
  // attribute still reaches it.
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "s"), "Demo::String");
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "raw"), "String");
  // Shared is not declared in Demo and is found in the empty namespace. An alias is replaced by
  // its definition, so the record is printed instead of the name.
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "sh"), "{v: Long}");
  EXPECT_EQ(type_of_attr(s, "Demo::Host", "top"), "Top");
  const ActionInfo* go = s.action("Demo::Action", "go");
  ASSERT_NE(go, nullptr);
  // Host and Demo::Host name the same type inside Demo, and the stored name is the qualified one.
  EXPECT_EQ(go->principals, (std::vector<std::string>{"Demo::Host"}));
  EXPECT_EQ(to_string(*go->context), "{v: Long}");
  // An unqualified Action inside a namespace means that namespace's own action type, hence
  // Demo::Action here.
  EXPECT_EQ(go->ancestors, (std::set<ActionKey>{{"Demo::Action", "base"}}));
  EXPECT_EQ(s.action("Other::Action", "x")->ancestors,
            (std::set<ActionKey>{{"Demo::Action", "go"}, {"Demo::Action", "base"}}));
  EXPECT_TRUE(s.is_action_type("Other::Action"));
  // Action types are related through their actions: x of Other sits in go of Demo, which makes the
  // one type a descendant of the other.
  EXPECT_TRUE(s.descendant_type("Other::Action", "Demo::Action"));
}

TEST(SchemaParse, AcceptsTheLooserForms) {
  const char* texts[] = {
      "",
      "entity E;",
      "entity E {};",
      "entity E = {};",
      "entity E {x: Long, x: String};",  // the last declaration counts
      "entity E in [];",
      "entity E enum [\"a\", \"a\"];",
      "@a @b(\"\") entity E {@c x?: Long};",
      "@in(\"reserved words name annotations\") entity E;",
      "entity E {principal: Long, entity: Long, Set: Long, __cedar: Long};",
      "entity E; action a attributes {};",
      "entity E; action a appliesTo { principal: E, resource: E } attributes {};",
      "entity\u00a0E;\u3000\u2028entity\tF\v;",  // Unicode spaces
      "entity E; action a appliesTo { principal: E, resource: E, context: {}, };",
      "namespace A::B { entity E; action \"\" appliesTo { principal: A::B::E, resource: E }; }",
      "entity E enum [\"\\u{4_1}\"];",  // `_` between the digits of a `\u{...}` escape
  };
  for (const char* t : texts) EXPECT_EQ(error_of(t), "") << t;
  EXPECT_EQ(type_of_attr(parse_schema("entity E {x: Long, x: String};"), "E", "x"), "String");
}

// Lines and columns count from 1. In "entity E {x: Lon};" thirteen characters precede the unknown
// name, giving 1:14. Input that ends too soon is reported one past its last character, as 1:18 for
// a text of 17. A missing principal or resource points at appliesTo, whereas an empty list points
// at the action's name.
TEST(SchemaParse, ReportsErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"entity E {x: Lon};", "1:14: undeclared type `Lon`"},
      {"entity E;\n  entity F in G;", "2:15: undeclared entity type `G`"},
      {"entity E {x: Long", "1:18: unexpected end of input, expected `}` or `,`"},
      {"entity E; action a appliesTo { principal: E };", "1:20: missing `resource` declaration"},
      {"entity E; action a appliesTo { resource: E };", "1:20: missing `principal` declaration"},
      {"entity E; action a appliesTo { principal: [], resource: E };", "1:18: `principal` in `appliesTo`"},
      {"entity E; action a appliesTo { principal: E, resource: E, principal: E };", "1:59: duplicate `principal`"},
      {"entity E; action a appliesTo { principal: E, resource: E, context: Long };",
       "1:68: the context type must be a record"},
      {"entity E; action a appliesTo { principal: E, resource: [E,] };", "1:59: unexpected `]`"},
      {"entity E in [E,];", "1:16: unexpected `]`"},
      {"action a in [];", "1:14: unexpected `]`"},
      {"entity E enum [];", "1:16: unexpected `]`, expected a string literal"},
      {"entity E;\nentity E;", "2:8: duplicate entity type `E`"},
      {"action a, \"a\";", "1:11: duplicate action \"a\""},
      {"namespace N {}\nnamespace N {}", "2:11: duplicate namespace `N`"},
      {"namespace N { namespace M {} }", "1:15: namespaces cannot be nested"},
      {"namespace __cedar { entity E; }", "1:11: the namespace `__cedar` is reserved"},
      {"entity E {x: __cedar::Foo};", "1:14: unknown builtin type `__cedar::Foo`"},
      {"type Long = String;", "1:6: the name `Long` is reserved"},
      {"type A = B;\ntype B = A;", "cycle in the definition of common type"},
      {"type A = {b: Set<A>};", "cycle in the definition of common type `A`"},
      {"type Unused = Missing;", "1:15: undeclared type `Missing`"},
      {"entity E;\nnamespace N { entity E; }", "2:22: the entity type `N::E` shadows"},
      {"type T = Long;\nnamespace N { type T = String; }", "2:20: the common type `N::T` shadows"},
      {"entity Action;", "1:8: `Action` is the type of actions"},
      {"action a in b;", "1:13: undeclared action Action::\"b\""},
      {"action a in b;\naction b in a;", "cycle in the action hierarchy"},
      {"entity E {in: Long};", "1:11: `in` is a reserved identifier"},
      {"entity if;", "1:8: `if` is a reserved identifier"},
      {"entity E {x: \"Long\"};", "1:14: unexpected `\"Long\"`, expected a type"},
      {"entity E {x: Long};\n\n   @doc(\"x\")", "3:13: unexpected end of input"},
      {"entity E; # nope", "1:11: invalid character `#`"},
      {"entity E enum [\"\\q\"];", "1:16: invalid string literal"},
      {"entity E enum [\"abc", "1:16: unterminated string literal"},
      {"entity E enum [\"a\rb\"];", "1:16: invalid string literal: a carriage return"},
      {"@doc(\"a\rb\") entity E;", "1:6: invalid string literal: a carriage return"},
      {"@a @a entity E;", "1:5: duplicate annotation @a"},
      {"entity E; action a attributes {} appliesTo { principal: E, resource: E };", "1:34: unexpected `appliesTo`"},
      {"entity E\u200b;", "1:9: invalid character (byte 0xe2)"},  // zero width space is no space
      // A multi-byte space cut short, at the end or by an ASCII byte, is no space.
      {"entity E;\xe2\x80", "1:10: invalid character (byte 0xe2)"},
      {"entity E;\xe2\x80x", "1:10: invalid character (byte 0xe2)"},
  };
  for (const auto& c : cases) {
    // The expected text may be any part of the message, which lets the cycle rows leave out a
    // position. A text that was wrongly accepted gives an empty string and fails too.
    std::string err = error_of(c.text);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << "\n  got: " << err;
  }
}

TEST(SchemaParse, HostileInputFailsCleanly) {
  // Deep nesting of sets and records.
  std::string sets;
  // Far more levels than a recursive parser could follow on an ordinary stack, so the depth limit
  // has to stop it first.
  for (int i = 0; i < 100000; ++i) sets += "Set<";
  EXPECT_NE(error_of("entity E {x: " + sets + "Long};").find("nested too deeply"), std::string::npos);
  std::string recs;
  for (int i = 0; i < 100000; ++i) recs += "{a: ";
  // The records are left unclosed, so this also shows that the limit is reached before the end of
  // the input is noticed.
  EXPECT_NE(error_of("entity E " + recs).find("nested too deeply"), std::string::npos);

  // A long chain of aliases is refused rather than followed without bound.
  std::string chain;
  // Each alias refers to the one declared after it, T0 to T1 and so on up to T5000, so resolving
  // the first one needs the whole chain. Any error will do.
  for (int i = 0; i < 5000; ++i) chain += "type T" + std::to_string(i) + " = T" + std::to_string(i + 1) + ";\n";
  chain += "type T5000 = Long;";
  EXPECT_NE(error_of(chain), "");

  // Types that share parts resolve without being copied once per path, and
  // their spelling in messages stays short.
  std::string wide;
  // Every level refers twice to the next, so a full expansion of W0 would hold 2^40 copies of
  // Long. The parse finishes only if both fields share one resolved type.
  for (int i = 0; i < 40; ++i)
    wide +=
        "type W" + std::to_string(i) + " = {a: W" + std::to_string(i + 1) + ", b: W" + std::to_string(i + 1) + "};\n";
  wide += "type W40 = Long; entity E {w: W0};";
  Schema s = parse_schema(wide);
  // The bound holds only if printing cuts the nested type short, since the full spelling would
  // double at each level.
  EXPECT_LT(to_string(*s.entity_type("E")->attrs.at("w").type).size(), 400u);

  // The transitive closure of a long chain of parents is quadratic: refused.
  std::string parents;
  // E0 has 3000 ancestors, E1 has 2999 and so on, which adds up to 4501500 pairs although the text
  // grows only linearly.
  for (int i = 0; i < 3000; ++i) parents += "entity E" + std::to_string(i) + " in E" + std::to_string(i + 1) + ";";
  parents += "entity E3000;";
  EXPECT_NE(error_of(parents).find("hierarchy is too large"), std::string::npos);

  // Long lists with repeats.
  std::string many = "entity E; action a appliesTo { principal: [E";
  for (int i = 0; i < 100000; ++i) many += ", E";
  many += "], resource: E };";
  // The 100001 mentions of E collapse into one principal, so the list is a set in effect.
  EXPECT_EQ(parse_schema(many).actions[0].principals.size(), 1u);

  // A declaration of many names with large parts is copied once per name.
  std::string names = "entity P";
  // Builds 3001 entity names, P and P0 to P2999, and the text is used twice: as the entity
  // declaration and as the principal list below.
  for (int i = 0; i < 3000; ++i) names += ", P" + std::to_string(i);
  std::string big = names + ";\naction a";
  for (int i = 0; i < 3000; ++i) big += ", a" + std::to_string(i);
  // Dropping seven characters removes "entity " and leaves the bare names. Each of the 3001
  // actions would need its own list of 3001 principals, about nine million entries.
  big += " appliesTo { principal: [" + names.substr(7) + "], resource: P };";
  EXPECT_NE(error_of(big).find("the schema is too large"), std::string::npos);

  // A long identifier and arbitrary bytes.
  EXPECT_EQ(error_of("entity " + std::string(1 << 20, 'x') + ";"), "");
  std::string bytes;
  // Starts with a NUL byte and includes every value above 127, so the lexer meets bytes that are
  // neither text nor valid UTF-8. They must lead to a SchemaError, not to another exception.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_NE(error_of(bytes), "");
}
