#pragma once
// Cedar `datetime` and `duration` extension values, both in milliseconds.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::ext {

struct Duration {
  int64_t ms = 0;

  // Accepted: an optional leading '-', then one or more "<digits><unit>"
  // terms with units in the order d, h, m, s, ms, each unit at most once
  // ("1d2h3m4s5ms", "-90m", "0s"). The empty string, a bare "-", a number
  // without unit, whitespace and out-of-order units are refused, as is any
  // total outside the int64_t millisecond range.
  static std::optional<Duration> parse(std::string_view s);

  int64_t to_milliseconds() const { return ms; }
  int64_t to_seconds() const { return ms / 1000; }  // truncates toward zero
  int64_t to_minutes() const { return ms / 60000; }
  int64_t to_hours() const { return ms / 3600000; }
  int64_t to_days() const { return ms / 86400000; }

  // The total in milliseconds, e.g. "5400000ms", "-1ms"; parse() reads it back.
  std::string to_string() const;

  auto operator<=>(const Duration&) const = default;
};

struct Datetime {
  int64_t ms = 0;  // since the Unix epoch, UTC

  // Accepted formats (years 0000..9999, real calendar dates, hh 00..23,
  // mm 00..59, ss 00..59):
  //   "YYYY-MM-DD"
  //   "YYYY-MM-DDThh:mm:ssZ"
  //   "YYYY-MM-DDThh:mm:ss.SSSZ"
  //   "YYYY-MM-DDThh:mm:ss(+|-)hhmm"
  //   "YYYY-MM-DDThh:mm:ss.SSS(+|-)hhmm"
  // Offsets are at most 23:59 (minutes 00..59); the local time minus the
  // offset gives UTC.
  static std::optional<Datetime> parse(std::string_view s);

  // this + d; nullopt on overflow.
  std::optional<Datetime> offset(Duration d) const;
  // this - other as a duration; nullopt on overflow.
  std::optional<Duration> duration_since(Datetime other) const;
  // Midnight (UTC) of the day holding this instant; nullopt on overflow.
  std::optional<Datetime> to_date() const;
  // Time elapsed since that midnight (always 0 .. 1d-1ms, also before 1970).
  Duration to_time() const;

  // "YYYY-MM-DDThh:mm:ss.SSSZ" in UTC, which parse() reads back. Years outside
  // 0000..9999 (reachable only through offset) are written with a sign,
  // e.g. "+10000-01-01T00:00:00.000Z", "-0001-12-31T00:00:00.000Z".
  std::string to_string() const;

  auto operator<=>(const Datetime&) const = default;
};

}  // namespace cedar::ext
