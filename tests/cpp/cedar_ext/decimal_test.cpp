/*
 * Checks that decimal text becomes a 64-bit count of ten-thousandths and is written back in one
 * canonical form. One table pairs accepted text with the expected integer and rendering, a second
 * holds text that must give no value, and the last test compares parsed values with each other.
 * The tests share no state.
 */
#include "cedar/ext/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using cedar::ext::Decimal;

namespace {

struct Accepted {
  const char* in;
  int64_t scaled;
  const char* shown;
};

TEST(Decimal, ParsesWellFormedStrings) {
  const Accepted cases[] = {
      {"1.0", 10000, "1.0"},
      {"-1.0", -10000, "-1.0"},
      {"123.456", 1234560, "123.456"},
      {"0.1234", 1234, "0.1234"},
      {"-0.0123", -123, "-0.0123"},
      {"-0.5", -5000, "-0.5"},
      {"1.05", 10500, "1.05"},
      {"00.000", 0, "0.0"},
      {"-0.0", 0, "0.0"},
      {"0000000000000000000000001.0", 10000, "1.0"},
      {"922337203685477.5807", INT64_MAX, "922337203685477.5807"},
      {"-922337203685477.5808", INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Decimal::parse(c.in);
    // A fatal check, because the lines below dereference d; a failure here also skips the
    // remaining rows.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->scaled, c.scaled);
    EXPECT_EQ(d->to_string(), c.shown);
    // The rendering reads back to the same value.
    EXPECT_EQ(Decimal::parse(d->to_string()), d);
  }
}

TEST(Decimal, RefusesMalformedOrOutOfRangeStrings) {
  // Strings rather than char pointers, so that a row with an embedded NUL keeps its full length.
  const std::string cases[] = {
      "",
      "-",
      "1",
      "1.",
      ".1",
      "-.1",
      "-.",
      "+1.0",
      "--1.0",
      "1.0.",
      "1.0.0",
      "1.a",
      "1.-0",
      " 1.0",
      "1.0 ",
      "1,0",
      "1e3.0",
      "0x1.0",
      "1_0.0",
      "0.12345",
      "1.23450",  // five fractional digits
      "922337203685477.5808",
      "-922337203685477.5809",  // one past either end
      "1000000000000000.0",
      "123456789012345678901234567890.0",
      std::string("1.0\0", 4),
      std::string("1\0.0", 4),          // embedded NUL
      "\xd9\xa1.0",                     // non-ASCII digit
      std::string(100000, '9') + ".0",  // huge digit string
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the 100000-digit row does not flood a failure message.
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(Decimal::parse(c).has_value());
  }
}

TEST(Decimal, OrdersByValue) {
  // Dereferences without a check, so s must be text that parses.
  auto d = [](const char* s) { return *Decimal::parse(s); };
  EXPECT_LT(d("-1.5"), d("-1.4"));
  EXPECT_LT(d("-0.0001"), d("0.0"));
  EXPECT_LT(d("1.2"), d("1.23"));
  EXPECT_EQ(d("1.50"), d("1.5"));
  EXPECT_EQ(d("-0.0"), d("0.0"));
  EXPECT_GT(d("922337203685477.5807"), d("922337203685477.5806"));
}

}  // namespace
