/*
 * Checks the text returned by the two validation functions, one that reads policies alone and one
 * that also takes a schema. An empty string means valid. Policy syntax is reported ahead of schema
 * problems, and type errors come last, joined into one string in policy order.
 */
#include <gtest/gtest.h>

#include <string>

#include "cedar/validate.hpp"

namespace {
const char* kSchema = R"(
  entity User;
  action view appliesTo { principal: User, resource: User, context: { mfa: Bool } };
)";
}

TEST(ValidateFunctions, EmptyPolicyTextIsValid) {
  EXPECT_EQ(cedar::validate_policies(""), "");
  EXPECT_EQ(cedar::validate_with_schema("", kSchema), "");
  // An empty schema is accepted too, as there is no policy that needs anything from it.
  EXPECT_EQ(cedar::validate_with_schema("  // nothing\n", ""), "");
}

TEST(ValidateFunctions, SyntaxErrorsComeFirstAndUnchanged) {
  const char* bad = "permit(principal, action, resource) when { 1 + };";
  std::string err = cedar::validate_policies(bad);
  ASSERT_NE(err, "");
  EXPECT_EQ(cedar::validate_with_schema(bad, kSchema), err);
  // The schema is broken as well, yet the policy's syntax error is returned alone.
  EXPECT_EQ(cedar::validate_with_schema(bad, "entity {"), err);
  EXPECT_EQ(cedar::validate_policies("permit(principal, action, resource);"), "");
  // Types are not checked without a schema.
  EXPECT_EQ(cedar::validate_policies("permit(principal, action, resource) when { 1 + \"a\" };"), "");
}

TEST(ValidateFunctions, MalformedSchema) {
  std::string r = cedar::validate_with_schema("permit(principal, action, resource);", "entity User {");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text has 13 characters, hence column 14.
  EXPECT_EQ(r.rfind("invalid schema: 1:14: ", 0), 0u) << r;
  r = cedar::validate_with_schema("permit(principal, action, resource);", "entity User { x: Missing };");
  EXPECT_EQ(r, "invalid schema: 1:18: undeclared type `Missing`");
}

// Policies are numbered from 0 in the order they appear, and "; " separates their errors.
TEST(ValidateFunctions, ErrorsAreJoinedInPolicyOrder) {
  const char* one = "permit(principal, action, resource) when { context.mfaa };";
  std::string e1 = cedar::validate_with_schema(one, kSchema);
  EXPECT_EQ(e1, "policy0: attribute `mfaa` not found on record {mfa: Bool}");
  std::string two = std::string(one) + "\nforbid(principal, action, resource) when { context.otp };";
  EXPECT_EQ(cedar::validate_with_schema(two, kSchema),
            e1 + "; policy1: attribute `otp` not found on record {mfa: Bool}");
}

TEST(ValidateFunctions, WarningsAndAnnotationsAreNotErrors) {
  // Always false (a warning): not reported.
  EXPECT_EQ(cedar::validate_with_schema("permit(principal, action, resource) when { principal == resource && false };",
                                        kSchema),
            "");
  // The annotation values look like ill-typed expressions, but they are plain strings to the
  // validator and are not checked.
  EXPECT_EQ(cedar::validate_with_schema("@capability(\"context.nope\") @advice(\"1 + \\\"x\\\"\") @id(\"\") @flag "
                                        "permit(principal, action, resource) when { context.mfa };",
                                        kSchema),
            "");
}
