/*
 * Feeds policy sets, single expressions and entity type names to the Cedar parser and checks the
 * trees, source spans and errors that come back. Accepted text is checked by walking the statement
 * or expression nodes. Rejected text must raise ParseError, and tables of bad input pin down parts
 * of its message and, in one test, its line and column. Very deep, long or truncated input is
 * covered as well, where the parser has to refuse or finish without crashing.
 */
#include <gtest/gtest.h>

#include <string>

#include "cedar/parser.hpp"

namespace {

using cedar::parse_expression;
using cedar::parse_policy_set;
using cedar::ParseError;

// Covers the operators a scope element can carry: none, `==`, `in`, `is`, `is ... in`, a list for
// the action, and slots. Statements keep their source order, so index 1 is the forbid policy.
TEST(CedarParser, ScopeForms) {
  auto ps = parse_policy_set(R"(
    permit(principal, action, resource);
    forbid(principal == User::"a", action == Action::"view", resource in Folder::"f");
    permit(principal is App::User in Group::"g", action in [Action::"a", NS::Action::"b"], resource is Doc);
    permit(principal in ?principal, action in Action::"all", resource == ?resource);
  )");
  ASSERT_EQ(ps.statements.size(), 4u);
  using Op = cedar::ScopeConstraint::Op;
  const auto& p1 = ps.statements[1];
  EXPECT_EQ(p1.effect, cedar::Effect::Forbid);
  EXPECT_EQ(p1.principal.op, Op::Eq);
  EXPECT_EQ(p1.principal.entities[0]->type, "User");
  EXPECT_EQ(p1.resource.op, Op::In);
  const auto& p2 = ps.statements[2];
  EXPECT_EQ(p2.principal.op, Op::IsIn);
  EXPECT_EQ(p2.principal.type, "App::User");
  // The flag records that the source used brackets; both entities of the list are then held in
  // source order.
  EXPECT_TRUE(p2.action.is_list);
  ASSERT_EQ(p2.action.entities.size(), 2u);
  EXPECT_EQ(p2.action.entities[1]->type, "NS::Action");
  EXPECT_EQ(p2.resource.op, Op::Is);
  EXPECT_FALSE(p2.is_template());
  // The slots alone make this statement a template; the same scope forms with concrete entities
  // above do not.
  EXPECT_TRUE(ps.statements[3].is_template());
  EXPECT_TRUE(ps.statements[3].principal.slot);
  EXPECT_TRUE(ps.statements[3].resource.slot);
}

// The form feed and vertical tab after the final semicolon must count as space too, or they would
// be read as the start of a second statement.
TEST(CedarParser, UnicodeWhiteSpaceSeparatesTokens) {
  // No-break space, em space, line separator and ideographic space.
  auto ps = parse_policy_set("permit(principal,\u00a0action,\u2003resource)\u2028when\u3000{ true };\f\v");
  ASSERT_EQ(ps.statements.size(), 1u);
  EXPECT_THROW(parse_policy_set("permit(principal,\u200baction, resource);"), ParseError);  // zero width: not a space
}

// A statement's text runs from its first annotation to its semicolon. The comments before and
// after it are left out, but line breaks inside are kept as written.
TEST(CedarParser, AnnotationsAndSourceText) {
  std::string text = "// lead\n@id(\"r1\")\n@flag\npermit(principal, action, resource) when { true };  // tail\n";
  auto ps = parse_policy_set(text);
  ASSERT_EQ(ps.statements.size(), 1u);
  const auto& p = ps.statements[0];
  ASSERT_EQ(p.annotations.size(), 2u);
  // The lookup returns a pointer so that three cases stay apart: a value, an empty string for an
  // annotation written without one, and null for one that is absent.
  EXPECT_EQ(*p.annotation("id"), "r1");
  EXPECT_EQ(*p.annotation("flag"), "");
  EXPECT_EQ(p.annotation("other"), nullptr);
  EXPECT_EQ(p.text, "@id(\"r1\")\n@flag\npermit(principal, action, resource) when { true };");
  // The span is half-open and counts from the start of the whole input, so end minus begin is the
  // length of the text.
  EXPECT_EQ(text.substr(p.span.begin, p.span.end - p.span.begin), p.text);
}

TEST(CedarParser, StringEscapesAndLiterals) {
  // The raw literal passes the backslashes through to the parser, which does the unescaping under
  // test.
  auto e = parse_expression(R"("a\"b\\c\n\t\0\x41\u{1F600}\u{e9}")");
  ASSERT_EQ(e->kind, cedar::ExprKind::String);
  // The length is given because the expected bytes contain a zero, at which a plain C string would
  // end. Nine single-byte characters, four bytes for U+1F600 and two for U+E9 make 15.
  EXPECT_EQ(*e->str, std::string("a\"b\\c\n\t\0A\xF0\x9F\x98\x80\xC3\xA9", 15));
  // The minus is folded into the literal. 9223372036854775808 alone does not fit a long, so
  // treating the sign as a separate negation would reject the smallest value.
  auto m = parse_expression("-9223372036854775808");
  ASSERT_EQ(m->kind, cedar::ExprKind::Long);
  EXPECT_EQ(m->l, INT64_MIN);
  auto like = parse_expression(R"(context.s like "a*b\*c*")");
  ASSERT_EQ(like->kind, cedar::ExprKind::Like);
  // Pieces are the literal stretches between wildcards, so two wildcards give three pieces. The
  // escaped star stays inside "b*c", and the empty last piece records that the pattern ends in a
  // wildcard.
  EXPECT_EQ(like->pattern.pieces, (std::vector<std::string>{"a", "b*c", ""}));
  // Any escaped form of `*` other than `\*` is still a wildcard.
  EXPECT_EQ(parse_expression(R"("s" like "a\u{2a}b\x2a")")->pattern.pieces, (std::vector<std::string>{"a", "b", ""}));
  // A trailing comma after the scope is accepted.
  EXPECT_EQ(parse_policy_set("permit(principal, action, resource,);").statements.size(), 1u);
  auto has = parse_expression("principal has a.b.c");
  EXPECT_EQ(has->kind, cedar::ExprKind::And);  // desugared into a chain of `has`
  // Spaces around `::` are dropped from the type. The id is stored unescaped, and to_string puts
  // the escapes back.
  auto ent = parse_expression(R"(A :: B :: "x\"y")");
  ASSERT_EQ(ent->kind, cedar::ExprKind::Entity);
  EXPECT_EQ(ent->uid->type, "A::B");
  EXPECT_EQ(ent->uid->id, "x\"y");
  EXPECT_EQ(ent->uid->to_string(), "A::B::\"x\\\"y\"");
}

TEST(CedarParser, Precedence) {
  // && binds tighter than ||; relations tighter than &&; * tighter than +.
  using K = cedar::ExprKind;
  auto e = parse_expression("context.a || context.b && 1 + 2 * -3 < 4");
  ASSERT_EQ(e->kind, K::Or);
  // The expected tree is Or(a, And(b, Less(Add(1, Mul(2, -3)), 4))); each step below goes one
  // level further down it.
  const auto& a = *e->args[1];
  ASSERT_EQ(a.kind, K::And);
  const auto& lt = *a.args[1];
  ASSERT_EQ(lt.kind, K::Less);
  ASSERT_EQ(lt.args[0]->kind, K::Add);
  const auto& mul = *lt.args[0]->args[1];
  ASSERT_EQ(mul.kind, K::Mul);
  EXPECT_EQ(mul.args[1]->l, -3);
  auto i = parse_expression("if context.a then 1 else if context.b then 2 else 3");
  ASSERT_EQ(i->kind, K::If);
  // An `if` node holds condition, then and else in that order, so the second `if` sits in the else
  // slot.
  EXPECT_EQ(i->args[2]->kind, K::If);
  // The last access applied is the outermost node, with its receiver in args[0]. Index syntax with
  // a string and dot syntax both leave the attribute in `name`.
  auto m = parse_expression("context.s[\"k\"].x.contains(1)");
  ASSERT_EQ(m->kind, K::Contains);
  EXPECT_EQ(m->args[0]->name, "x");
  EXPECT_EQ(m->args[0]->args[0]->name, "k");
}

// Lines and columns count from 1. The scope `permit(principal, action, resource)` is 35 characters
// long, so a missing semicolon is reported at column 36, and an expression after ` when { ` starts
// at column 44.
struct BadCase {
  const char* text;
  const char* message;  // substring of what()
  unsigned line, column;
};

TEST(CedarParser, ErrorsCarryPositions) {
  // The position is that of the offending token, not of where parsing gave up: an unterminated
  // string is reported at its opening quote. In `1 < 2 < 3` it is the second `<` at column 50, and
  // in `!!!!!true` the fifth `!` at column 48, since four are allowed.
  const BadCase cases[] = {
      {"permit(principal, action, resource)", "expected `when`, `unless` or `;`", 1, 36},
      {"permit(principal, action)\n;", "unexpected `)`", 1, 25},
      {"allow(principal, action, resource);", "expected `permit` or `forbid`", 1, 1},
      {"permit(principal, action, resource) when { 1 + };", "expected expression", 1, 48},
      {"permit(principal, action, resource) when { };", "needs an expression", 1, 44},
      {"permit(principal, action, resource)\n  when { \"abc };", "unterminated string", 2, 10},
      {"permit(principal, action, resource) when { \"\\q\" };", "invalid escape", 1, 44},
      {"permit(principal, action, resource) when { 9223372036854775808 };", "out of range", 1, 44},
      {"permit(principal, action, resource) when { 1 < 2 < 3 };", "cannot be chained", 1, 50},
      {"permit(principal, action, resource) when { foo };", "unknown variable", 1, 44},
      {"permit(principal, action, resource) when { principal.frob() };", "not a valid method", 1, 54},
      {"permit(principal, action, resource) when { nope(\"x\") };", "not a valid function", 1, 44},
      {"permit(principal, action, resource) when { [1].contains() };", "requires exactly 1 argument", 1, 48},
      {"permit(principal, action, resource) when { {a: 1, a: 2} };", "duplicate key", 1, 51},
      {"@a @a permit(principal, action, resource);", "duplicate annotation", 1, 5},
      {"permit(principal, action == User::\"x\", resource);", "type `Action`", 1, 29},
      {"permit(principal in [User::\"a\"], action, resource);", "only allowed for `action`", 1, 21},
      {"permit(principal == ?resource, action, resource);", "slot `?principal`", 1, 21},
      {"permit(principal, action, resource) when { !!!!!true };", "too many unary", 1, 48},
      {"permit(principal, action, resource) when { a = b };", "did you mean `==`", 1, 46},
      {"permit(principal, action, resource) when { if == 1 };", "unexpected", 1, 47},
      {"permit(principal, action, resource) when { 1 # 2 };", "invalid character `#`", 1, 46},
      {"permit(principal, action, resource) when { principal == ?principal };", "found template slot", 1, 57},
      {"permit(principal, action, resource) when { principal.if };", "reserved word", 1, 54},
      {"permit(principal, action, resource) when { principal has a.then };", "reserved word", 1, 60},
      {"permit(principal, action, resource, context);", "exactly three elements", 1, 37},
      // A multi-byte space cut short, at the end or by an ASCII byte, is no space.
      {"\xe2\x80", "invalid character (byte 0xe2)", 1, 1},
      {"permit(principal, action, resource)\xe2\x80;", "invalid character (byte 0xe2)", 1, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_policy_set(c.text);
      // Reached only if the bad text was accepted; without it such a row would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.line, c.line) << e.what();
      EXPECT_EQ(e.column, c.column) << e.what();
      // The position appears twice, as fields and as a "line:column: " prefix of the message, and
      // the two have to agree.
      std::string prefix = std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

// Corners of the syntax, each row checked against the reference Cedar.
TEST(CedarParser, CornersDecidedLikeTheReference) {
  // Puts an expression into the condition of an otherwise unrestricted policy, so expression rows
  // and whole-policy rows go through the same entry point.
  auto wrap = [](const std::string& expr) { return "permit(principal, action, resource) when { " + expr + " };"; };
  struct Row {
    std::string text;
    const char* error;  // substring of what(); nullptr: the text parses
  };
  // Underscores do not count towards the digit limit: `1_0_F_F_F_F` has six digits and passes,
  // `0_0_0_0_0_0_4_1` has eight and fails. In `-9223372036854775808.foo` the access claims the
  // number before the minus can, leaving a positive literal that is out of range.
  const Row rows[] = {
      // `_` between the hex digits of `\u{...}`, never first; at most 6 digits.
      {wrap(R"("\u{4_1}")"), nullptr},
      {wrap(R"("\u{1_0_F_F_F_F}" like "\u{2_a}")"), nullptr},
      {wrap(R"("\u{_41}")"), "invalid `\\u{...}` escape"},
      {wrap(R"("\u{0_0_0_0_0_0_4_1}")"), "expected 1 to 6 hex digits"},
      // A raw carriage return in any string literal.
      {wrap("\"a\rb\""), "carriage return"},
      {wrap("\"a\r\nb\""), "carriage return"},
      {wrap("\"s\" like \"a\r*\""), "carriage return"},
      {"@a(\"x\ry\") permit(principal, action, resource);", "carriage return"},
      {"permit(principal == User::\"a\rb\", action, resource);", "carriage return"},
      {"permit(principal,\raction, resource);\r\n", nullptr},  // between tokens it is a space
      // A run of one unary operator only.
      {wrap("!-1"), "use parentheses to mix unary operators"},
      {wrap("-!true"), "use parentheses to mix unary operators"},
      {wrap("!!!!true && ----1 == 1 && !(-1 == 1)"), nullptr},
      // Member access binds tighter than unary minus.
      {wrap("-9223372036854775808.foo"), "`9223372036854775808` is out of range"},
      {wrap("-9223372036854775808[\"x\"]"), "`9223372036854775808` is out of range"},
      {wrap("-1.foo == --9223372036854775808"), nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    try {
      parse_policy_set(r.text);
      EXPECT_EQ(r.error, nullptr) << "parsed";
    } catch (const ParseError& e) {
      // This has to be fatal: the next line would otherwise pass a null pointer to find.
      ASSERT_NE(r.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
  using K = cedar::ExprKind;
  EXPECT_EQ(*parse_expression(R"("\u{4_1}")")->str, "A");
  auto neg = parse_expression("-1.foo");  // -(1.foo)
  ASSERT_EQ(neg->kind, K::Neg);
  ASSERT_EQ(neg->args[0]->kind, K::GetAttr);
  EXPECT_EQ(neg->args[0]->args[0]->l, 1);
  // Only the inner minus joins the literal; the outer one stays a negation. Parsing succeeds
  // although evaluating it would overflow.
  auto min = parse_expression("--9223372036854775808");  // -(the minimum Long)
  ASSERT_EQ(min->kind, K::Neg);
  EXPECT_EQ(min->args[0]->l, INT64_MIN);
}

// Each of the huge inputs must end in ParseError instead of exhausting the stack. The operator and
// member chains contain no nested brackets, yet are refused like the nested forms, so the limit
// cannot rest on counting brackets alone. The integer of 100000 digits tests range checking, not
// depth.
TEST(CedarParser, HostileInputFailsCleanly) {
  auto wrap = [](const std::string& expr) { return "permit(principal, action, resource) when { " + expr + " };"; };
  const std::string deep_parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::string deep_sets = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_records = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{a:";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s;
  }();
  const std::string long_chain = [] {
    std::string s = "1";
    for (int i = 0; i < 200000; ++i) s += " + 1";
    return s;
  }();
  const std::string long_or = [] {
    std::string s = "true";
    for (int i = 0; i < 200000; ++i) s += " || false";
    return s;
  }();
  const std::string deep_if = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "if true then ";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += " else 2";
    return s;
  }();
  const std::string long_access = "context" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += ".a";
    return s;
  }();
  const std::string huge_int = std::string(100000, '9');
  // Looping over pointers avoids copying these large strings into the list.
  for (const auto* e :
       {&deep_parens, &deep_sets, &deep_records, &long_chain, &long_or, &deep_if, &long_access, &huge_int}) {
    EXPECT_THROW(parse_policy_set(wrap(*e)), ParseError);
  }
  // A long string is fine.
  std::string big(1 << 20, 'x');
  auto ps = parse_policy_set(wrap("\"" + big + "\" == \"\""));
  EXPECT_EQ(ps.statements.size(), 1u);
  // Truncated input at every prefix never crashes.
  std::string full =
      R"(@id("x") permit(principal is A in B::"c", action in [Action::"a"], resource) when { context.x.y like "a*" && [1, {k: "v"}].contains(1) } unless { ip("1.2.3.4").isLoopback() };)";
  // A prefix may parse or raise ParseError; both are fine. Any other exception escapes the handler
  // and fails the test. The complete text is excluded here and checked afterwards.
  for (std::size_t n = 0; n < full.size(); ++n) {
    try {
      parse_policy_set(full.substr(0, n));
    } catch (const ParseError&) {
    }
  }
  // Shows that the sample is valid to its end; with an early error the longer prefixes would all
  // stop at the same place and test nothing new.
  EXPECT_EQ(parse_policy_set(full).statements.size(), 1u);
}

// The result is normalised, with the spaces around `::` and at the ends removed. A space inside a
// name, an empty name, a reserved word and a trailing `::` are refused.
TEST(CedarParser, EntityTypeNames) {
  EXPECT_EQ(cedar::parse_entity_type("User"), "User");
  EXPECT_EQ(cedar::parse_entity_type(" Ns :: User "), "Ns::User");
  EXPECT_THROW(cedar::parse_entity_type("User Name"), ParseError);
  EXPECT_THROW(cedar::parse_entity_type(""), ParseError);
  EXPECT_THROW(cedar::parse_entity_type("if"), ParseError);
  EXPECT_THROW(cedar::parse_entity_type("Ns::"), ParseError);
}

}  // namespace
