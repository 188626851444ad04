/*
 * Checks the duration and datetime extension types, both of which hold a signed 64-bit count of
 * milliseconds. Strings are parsed into optionals, then compared by count, converted, combined and
 * rendered back to text. Many rows sit at the ends of the 64-bit range or just before the epoch,
 * where overflow and rounding direction matter. Bad strings and unrepresentable results must give
 * an empty optional.
 */
#include "cedar/ext/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using cedar::ext::Datetime;
using cedar::ext::Duration;

namespace {

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86400000;

// For strings that are expected to parse. A failure is recorded, and a default value returned so
// that the calling test can carry on without reading an empty optional.
Duration dur(const char* s) {
  auto v = Duration::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(Duration{});
}

// The datetime counterpart of dur, with the same handling of a failed parse.
Datetime dt(const char* s) {
  auto v = Datetime::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(Datetime{});
}

// Units go from days down to milliseconds, and any may be left out. The sign applies to the sum:
// -1d12h is -(86400000 + 43200000). The negative range reaches one millisecond further than the
// positive, so both extremes are tried, as a single term and spread over several units.
TEST(Duration, ParsesUnitsInOrder) {
  struct Case {
    const char* in;
    int64_t ms;
  } cases[] = {
      {"0ms", 0},
      {"-0ms", 0},
      {"0d", 0},
      {"1ms", 1},
      {"90m", 5400000},
      {"2h30m", 9000000},
      {"1h30m45s", 5445000},
      {"-1d12h", -129600000},  // the sign covers every term
      {"1d2h3m4s5ms", 93784005},
      {"1m1ms", 60001},
      {"01h", 3600000},
      {"00000000000000000000000000001s", 1000},
      {"9223372036854775807ms", INT64_MAX},
      {"-9223372036854775808ms", INT64_MIN},
      {"106751991167d7h12m55s807ms", INT64_MAX},
      {"-106751991167d7h12m55s808ms", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Duration::parse(c.in);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ms, c.ms);
    // The round trip compares values, not text, because rendering uses milliseconds only: "-90m"
    // comes back as "-5400000ms".
    EXPECT_EQ(Duration::parse(d->to_string()), d);
  }
  EXPECT_EQ(dur("-90m").to_string(), "-5400000ms");
}

TEST(Duration, RefusesMalformedOrOverflowingStrings) {
  // Overflow can arise in the digits, in the multiplication by the unit, as in 106751991168d, or
  // only in the sum, as in 1d9223372036854775807ms. Strings with a zero byte are built with an
  // explicit length, since the byte would otherwise cut them short and leave different input.
  const std::string cases[] = {
      "",
      "-",
      "d",
      "ms",
      "1",
      "1d2",
      "1d2h3m4s5ms6",
      "1D",
      "1.5h",
      "+1h",
      "--1h",
      "- 1h",
      "1h ",
      " 1h",
      "1d2h3m4s5ms ",
      "1d-1s",
      "-1h-1m",
      "1msx",
      "1mm",
      "1hm",
      "1hms",
      "1sms",
      "1dms",
      "1s1d",
      "1ms1s",
      "1h1d",  // out of order
      "1s1s",
      "1h1h",
      "1ms1ms",
      "1m1m",  // repeated
      "9223372036854775808ms",
      "-9223372036854775809ms",
      "106751991168d",
      "106751991167d7h12m55s808ms",
      "-106751991167d7h12m55s809ms",
      "1d9223372036854775807ms",
      "18446744073709551616ms",
      "99999999999999999999999999ms",
      std::string("1h\0", 3),
      std::string("1\0h", 3),
      "\xd9\xa1h",
      std::string(100000, '9') + "ms",
      std::string(100000, '0') + "1x",
  };
  for (const auto& c : cases) {
    // Some inputs are 100000 characters long; the cut keeps failure messages readable.
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(Duration::parse(c).has_value());
  }
}

// Each conversion starts from the total, not from the term written with that unit: 4h70m is 310
// minutes and 5 hours. Negative values round towards zero, so -90m is -1 hour, not -2.
TEST(Duration, ConversionsTruncateTowardZero) {
  struct Case {
    const char* in;
    int64_t ms, s, m, h, d;
  } cases[] = {
      {"1d", 86400000, 86400, 1440, 24, 1},
      {"4s100ms", 4100, 4, 0, 0, 0},
      {"4m70s", 310000, 310, 5, 0, 0},
      {"4h70m", 18600000, 18600, 310, 5, 0},
      {"4d30h", 453600000, 453600, 7560, 126, 5},
      {"100ms", 100, 0, 0, 0, 0},
      {"-1ms", -1, 0, 0, 0, 0},
      {"-90m", -5400000, -5400, -90, -1, 0},
      {"-9223372036854775808ms", INT64_MIN, INT64_MIN / 1000, INT64_MIN / 60000, INT64_MIN / 3600000, INT64_MIN / kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Duration d = dur(c.in);
    EXPECT_EQ(d.to_milliseconds(), c.ms);
    EXPECT_EQ(d.to_seconds(), c.s);
    EXPECT_EQ(d.to_minutes(), c.m);
    EXPECT_EQ(d.to_hours(), c.h);
    EXPECT_EQ(d.to_days(), c.d);
  }
  EXPECT_LT(dur("-1ms"), dur("0ms"));
  EXPECT_EQ(dur("1h30m"), dur("90m"));
}

// The offset is subtracted to get UTC, so a positive one moves the instant earlier. That is why
// the earliest accepted value has +2359 and the latest -2359.
TEST(Datetime, ParsesTheFiveFormats) {
  struct Case {
    const char* in;
    int64_t ms;
  } cases[] = {
      {"1970-01-01", 0},
      {"2024-10-15", 1728950400000},
      {"2024-10-15T11:35:00Z", 1728992100000},
      {"2024-10-15T11:35:00.000Z", 1728992100000},
      {"2024-10-15T11:35:00.123Z", 1728992100123},
      {"2024-10-15T11:35:00+0100", 1728988500000},  // 10:35 UTC
      {"2024-10-15T11:35:00.000+0100", 1728988500000},
      {"2024-10-15T11:35:00-0130", 1728997500000},  // 13:05 UTC
      {"2024-01-01T00:00:00-0000", 1704067200000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29", 1709164800000},
      {"2000-02-29", 951782400000},
      {"0000-01-01", -62167219200000},
      {"0000-01-01T00:00:00+2359", -62167305540000},  // earliest
      {"9999-12-31T23:59:59-2359", 253402387139000},  // latest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Datetime::parse(c.in);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ms, c.ms);
    const std::string shown = d->to_string();
    // Years outside 0000 to 9999 are rendered with a sign, which the parser refuses, so those two
    // rows cannot make the round trip.
    if (shown[0] != '+' && shown[0] != '-') {
      EXPECT_EQ(Datetime::parse(shown), d);
    }
  }
}

TEST(Datetime, RefusesMalformedStrings) {
  // Offsets stop at 23 hours and 59 minutes. 1900 and 0100 have no 29 February, being centuries
  // not divisible by 400. The literal starting with \xef is split because a hex escape would
  // otherwise swallow the digits that follow it.
  const std::string cases[] = {
      "",
      "2024",
      "00011-12-13",
      "24-01-01",
      "2024-1-01",
      "+2024-01-01",
      "-2024-01-01",
      "2022-10-10 ",
      " 2022-10-10",
      "2024-10-15Z",
      "2024-10-15T11:38:02ZZ",
      "2024-01-01T01:02",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00:00.000",
      "2024-01-01T",
      "2024-10-15T11:35Z",
      "2024-10-15t11:35:00Z",
      "2024-10-15T11:35:00z",
      "2024-10-15 11:35:00Z",
      "2024-10-15T11:35:00.1Z",
      "2024-10-15T11:35:00.12Z",
      "2024-10-15T11:35:00.1234Z",
      "2024-01-01T00:00:00.+0100",
      "2024-01-01T00:00:00+0100Z",
      "2024-10-15T11:35:00+01:00",
      "2024-10-15T11:35:00+01",
      "2024-01-01T00:00:00.000+010",
      "2024-01-01T00:00:00.000+01000",
      "2024-10-15T11:35:00+2400",
      "2024-10-15T11:35:00+2360",
      "2024-10-15T11:35:00+0060",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2016-12-31T23:59:60.000Z",
      "2024-00-01",
      "2024-13-01",
      "2024-01-00",
      "2024-01-32",
      "2023-02-29",
      "2024-02-30",
      "2024-04-31",
      "2024-06-31",
      "1900-02-29",
      "0100-02-29",
      std::string("2024-01-01\0", 11),
      std::string("2024-01-01T00:00:00Z\0", 21),
      "\xef\xbc\x92"
      "024-01-01",
      "2024-01-01T00:00:00Z" + std::string(100000, 'Z'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(Datetime::parse(c).has_value());
  }
}

TEST(Datetime, OffsetAndDurationSince) {
  EXPECT_EQ(dt("2024-10-15").offset(dur("1h")), dt("2024-10-15T01:00:00Z"));
  EXPECT_EQ(dt("2024-10-15T00:18:00Z").offset(dur("42m")), dt("2024-10-15T01:00:00Z"));
  EXPECT_EQ(dt("2024-10-16T01:00:00Z").offset(dur("-1d")), dt("2024-10-15T01:00:00Z"));
  EXPECT_EQ(dt("2024-10-15T01:00:00Z").duration_since(dt("2024-10-15")), dur("1h"));
  EXPECT_EQ(dt("2024-10-14T23:18:00Z").duration_since(dt("2024-10-15")), dur("-42m"));
  // Midnight at -0500 is 05:00 UTC, hence one day and five hours.
  EXPECT_EQ(dt("2024-10-16T00:00:00-0500").duration_since(dt("2024-10-15")), dur("1d5h"));

  const Datetime epoch = dt("1970-01-01");
  // Built directly from a count, since no accepted string lies this far from the epoch.
  const Datetime max{INT64_MAX}, min{INT64_MIN};
  EXPECT_EQ(epoch.offset(Duration{INT64_MAX}), max);
  // The operands have opposite signs, so even these extremes add up without overflow: INT64_MAX +
  // INT64_MIN is -1.
  EXPECT_EQ(max.offset(Duration{INT64_MIN}), Datetime{-1});
  EXPECT_FALSE(max.offset(dur("1ms")).has_value());
  EXPECT_FALSE(min.offset(dur("-1ms")).has_value());
  EXPECT_FALSE(dt("2024-01-01").offset(Duration{INT64_MAX}).has_value());
  EXPECT_EQ(max.duration_since(epoch), Duration{INT64_MAX});
  EXPECT_EQ(min.duration_since(epoch), Duration{INT64_MIN});
  // Subtracting -INT64_MAX adds INT64_MAX, which overflows for any instant after the epoch.
  EXPECT_FALSE(dt("2024-01-01").duration_since(Datetime{-INT64_MAX}).has_value());
  EXPECT_FALSE(min.duration_since(dt("2024-01-01")).has_value());
}

// Both parts work on UTC and round down, so the time of day is never negative. One millisecond
// before the epoch belongs to 1969-12-31 with time kDay - 1; truncation would put it on 1970-01-01
// with time -1.
TEST(Datetime, ToDateAndToTimeRoundDown) {
  struct Case {
    const char* in;
    const char* date;
    int64_t time;
  } cases[] = {
      {"2025-02-20T10:35:00Z", "2025-02-20", 38100000},     {"2025-02-20T22:00:00-0500", "2025-02-21", 10800000},
      {"2025-02-20T10:35:00-0500", "2025-02-20", 56100000}, {"2024-10-15", "2024-10-15", 0},
      {"1969-12-31T23:59:59.999Z", "1969-12-31", kDay - 1},  // before the epoch
      {"0000-01-01T00:00:00+2359", "-0001-12-31", 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Datetime d = dt(c.in);
    auto date = d.to_date();
    ASSERT_TRUE(date.has_value());
    // Only the leading date is compared, because the rendered text continues with the time.
    EXPECT_EQ(date->to_string().substr(0, std::string(c.date).size()), c.date);
    EXPECT_EQ(date->to_time().ms, 0);
    EXPECT_EQ(d.to_time().ms, c.time);
    // Date and time of day must add up to the original instant, which ties the two roundings
    // together.
    EXPECT_EQ(date->offset(d.to_time()), d);
  }
  // The day holding the earliest instant starts before it: not representable.
  EXPECT_FALSE(Datetime{INT64_MIN}.to_date().has_value());
  // This is 16:47:04.192, the time of day in the rendering of the same instant further down. It
  // exists even though the start of that day does not.
  EXPECT_EQ(Datetime{INT64_MIN}.to_time().ms, 60424192);
  EXPECT_EQ(Datetime{INT64_MAX}.to_date(), Datetime{INT64_MAX / kDay * kDay});
}

TEST(Datetime, RendersUtcWithMilliseconds) {
  EXPECT_EQ(dt("2024-10-15T11:35:00.007+0100").to_string(), "2024-10-15T10:35:00.007Z");
  EXPECT_EQ(dt("1969-12-31T23:59:59.999Z").to_string(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(dt("0000-01-01").to_string(), "0000-01-01T00:00:00.000Z");
  // The offset carries 23:59:59 over into the next day and so into year 10000, which gets a plus
  // sign and a fifth digit.
  EXPECT_EQ(dt("9999-12-31T23:59:59-2359").to_string(), "+10000-01-01T23:58:59.000Z");
  EXPECT_EQ(Datetime{INT64_MAX}.to_string(), "+292278994-08-17T07:12:55.807Z");
  EXPECT_EQ(Datetime{INT64_MIN}.to_string(), "-292275055-05-16T16:47:04.192Z");
  // Order follows the instant, not the written time: 11:35 at +0100 is 10:35 UTC.
  EXPECT_LT(dt("2024-10-15T11:35:00+0100"), dt("2024-10-15T11:35:00Z"));
}

}  // namespace
