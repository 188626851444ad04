#include "cedar/ext/functions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cedar/authorizer.hpp"
#include "cedar/parser.hpp"

namespace {

using cedar::ext::Kind;

// An expression of that kind; for a constructor, a string it accepts.
std::string sample(Kind k, Kind made) {
  switch (k) {
    case Kind::String:
      switch (made) {
        case Kind::Decimal:
          return R"("1.5")";
        case Kind::IpAddr:
          return R"("10.0.0.0/8")";
        case Kind::Datetime:
          return R"("2024-10-15")";
        default:
          return R"("1h")";
      }
    case Kind::Decimal:
      return R"(decimal("1.5"))";
    case Kind::IpAddr:
      return R"(ip("10.0.0.1"))";
    case Kind::Datetime:
      return R"(datetime("2024-10-15"))";
    case Kind::Duration:
      return R"(duration("1h"))";
    case Kind::Bool:
      return "true";
    case Kind::Long:
      return "1";
  }
  return "";
}

// The call of f written with these argument texts (a method's receiver first).
std::string call_text(const cedar::ext::Function& f, const std::vector<std::string>& args) {
  std::string list;
  std::size_t first = f.method ? 1 : 0;
  for (std::size_t i = first; i < args.size(); ++i) list += (i > first ? ", " : "") + args[i];
  if (f.method) return "(" + args[0] + ")." + std::string(f.name) + "(" + list + ")";
  return std::string(f.name) + "(" + list + ")";
}

cedar::Request request() {
  cedar::Request req;
  req.principal = req.action = req.resource = std::make_shared<const cedar::EntityUID>("U", "u");
  return req;
}

std::string eval(const std::string& text) {
  try {
    return cedar::evaluate(*cedar::parse_expression(text), request(), cedar::Entities{}).to_string();
  } catch (const cedar::EvalError& e) {
    return std::string("error: ") + e.what();
  }
}

// Every entry is read the same way by the parser and the evaluator: its call
// form parses, well-typed arguments give a result of its result type, and each
// argument of another type is refused naming the parameter type.
TEST(ExtensionTable, EntriesAgreeWithTheirCalls) {
  ASSERT_EQ(cedar::ext::functions().size(), 22u);
  for (const auto& f : cedar::ext::functions()) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(cedar::ext::find(f.name), &f);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < f.arity; ++i) args.push_back(sample(f.params[i], f.result));
    std::string text = call_text(f, args);
    auto e = cedar::parse_expression(text);
    ASSERT_EQ(e->kind, cedar::ExprKind::ExtCall) << text;
    EXPECT_EQ(e->fn, &f);
    cedar::Value v = cedar::evaluate(*e, request(), cedar::Entities{});
    EXPECT_TRUE(cedar::ext::has_kind(v, f.result)) << text << " -> " << v.to_string();
    for (std::size_t i = 0; i < f.arity; ++i) {
      std::vector<std::string> bad = args;
      bad[i] = f.params[i] == Kind::Long ? "true" : "1";
      std::string want = std::string("error: type error: expected ") + cedar::ext::kind_name(f.params[i]);
      EXPECT_EQ(eval(call_text(f, bad)).rfind(want, 0), 0u) << call_text(f, bad);
    }
    args.push_back(args.back());
    EXPECT_EQ(eval(call_text(f, args)).rfind("error: wrong number of arguments", 0), 0u) << call_text(f, args);
    // The other call form is refused.
    std::string other = f.method ? std::string(f.name) + "(" + args[0] + ")" : "1." + std::string(f.name) + "()";
    EXPECT_THROW(cedar::parse_expression(other), cedar::ParseError) << other;
  }
  EXPECT_EQ(cedar::ext::find("contains"), nullptr);  // builtin methods are not extensions
  EXPECT_EQ(cedar::ext::find("Decimal"), nullptr);
}

}  // namespace
