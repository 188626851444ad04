/*
 * Converts durations and UTC instants between text and signed 64-bit millisecond counts, and does
 * the arithmetic on them. Datetime::parse checks each field's digits and range before the calendar
 * helpers turn the date into a day number; to_string runs the reverse path from day number to
 * date. Splitting an instant into day and time rounds toward the past, so dates before 1970 come
 * out right. Refused text and overflowing arithmetic come back as nullopt.
 */
#include "cedar/ext/datetime.hpp"

#include <cstdio>

namespace cedar::ext {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n ASCII digits at s[pos..pos+n).
bool fixed_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = pos; k < pos + n; ++k) {
    if (!is_digit(s[k])) return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, because m - 1 indexes the table; Datetime::parse tests the month before it
// calls this.
int days_in_month(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// C++ division truncates toward zero, so an inexact quotient of operands with unlike signs is
// lowered by one: -1 ms / kMsPerDay is 0 and becomes day -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 31 for April, 61
  // for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 gives era 4 and doe 135080, and 584388 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that division by 365 gives the year. On the era's last day, 146096,
  // the final term keeps the result at 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 / 153 = 1
  // (April).
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

std::optional<Duration> Duration::parse(std::string_view s) {
  static constexpr int64_t unit_ms[] = {kMsPerDay, kMsPerHour, kMsPerMinute, kMsPerSecond, 1};
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) ++i;
  if (i == s.size()) return std::nullopt;

  // Magnitudes stay below 2^64 * 86400000 * 5, far inside __int128.
  __int128 total = 0;
  int next_unit = 0;  // units must strictly descend: d h m s ms
  while (i < s.size()) {
    const size_t start = i;
    uint64_t n = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(s[i] - '0'), &n))
        return std::nullopt;  // far beyond the range in any unit
    }
    if (i == start || i == s.size()) return std::nullopt;
    int unit;
    switch (s[i]) {
      case 'd':
        unit = 0;
        break;
      case 'h':
        unit = 1;
        break;
      case 's':
        unit = 3;
        break;
      case 'm':
        // "m" alone is minutes, so one character of lookahead is needed to tell it from "ms".
        if (i + 1 < s.size() && s[i + 1] == 's') {
          unit = 4;
          ++i;
        } else {
          unit = 2;
        }
        break;
      default:
        return std::nullopt;
    }
    ++i;
    // next_unit is one past the last unit used, so "1h1h" fails with 1 < 2, while gaps as in
    // "1d5s" pass.
    if (unit < next_unit) return std::nullopt;
    next_unit = unit + 1;
    total += static_cast<__int128>(n) * unit_ms[unit];
  }
  // The sign goes on before the range check, so that INT64_MIN, whose magnitude exceeds INT64_MAX,
  // is still accepted.
  if (neg) total = -total;
  if (total > INT64_MAX || total < INT64_MIN) return std::nullopt;
  return Duration{static_cast<int64_t>(total)};
}

std::string Duration::to_string() const { return std::to_string(ms) + "ms"; }

std::optional<Datetime> Datetime::parse(std::string_view s) {
  int year, month, day;
  // The length test must come first, since s[4] and s[7] are read without a check of their own.
  if (s.size() < 10 || !fixed_digits(s, 0, 4, year) || s[4] != '-' || !fixed_digits(s, 5, 2, month) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  int64_t ms = days_from_civil(year, month, day) * kMsPerDay;
  if (s.size() == 10) return Datetime{ms};

  int hh, mm, ss;
  if (s[10] != 'T' || !fixed_digits(s, 11, 2, hh) || s.size() < 19 || s[13] != ':' || !fixed_digits(s, 14, 2, mm) ||
      s[16] != ':' || !fixed_digits(s, 17, 2, ss))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  ms += hh * kMsPerHour + mm * kMsPerMinute + ss * kMsPerSecond;

  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    int millis;
    // Exactly three digits are taken; a fourth would then stand where 'Z' or a sign is expected
    // and be refused.
    if (!fixed_digits(s, i + 1, 3, millis)) return std::nullopt;
    ms += millis;
    i += 4;
  }
  if (i + 1 == s.size() && s[i] == 'Z') return Datetime{ms};
  if (i + 5 == s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!fixed_digits(s, i + 1, 2, oh) || !fixed_digits(s, i + 3, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // With "+0130", local 01:00 becomes 23:30 UTC of the previous day.
    const int64_t off = oh * kMsPerHour + om * kMsPerMinute;
    // Local time = UTC + offset.
    return Datetime{s[i] == '+' ? ms - off : ms + off};
  }
  return std::nullopt;
}

std::optional<Datetime> Datetime::offset(Duration d) const {
  int64_t out;
  if (__builtin_add_overflow(ms, d.ms, &out)) return std::nullopt;
  return Datetime{out};
}

std::optional<Duration> Datetime::duration_since(Datetime other) const {
  int64_t out;
  if (__builtin_sub_overflow(ms, other.ms, &out)) return std::nullopt;
  return Duration{out};
}

std::optional<Datetime> Datetime::to_date() const {
  int64_t out;
  // Rounding down can leave the int64_t range only within the partial day at its very bottom.
  if (__builtin_mul_overflow(floor_div(ms, kMsPerDay), kMsPerDay, &out)) return std::nullopt;
  return Datetime{out};
}

Duration Datetime::to_time() const {
  // The remainder takes the sign of ms: for -1 it is -1, which becomes 86399999, or 23:59:59.999.
  int64_t r = ms % kMsPerDay;
  return Duration{r < 0 ? r + kMsPerDay : r};
}

std::string Datetime::to_string() const {
  const int64_t days = floor_div(ms, kMsPerDay);
  const int64_t t = to_time().ms;
  int64_t y;
  int m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  // Years outside 0000..9999 (reachable only through offset) get an explicit sign.
  const char* fmt =
      (y >= 0 && y <= 9999) ? "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ" : "%+05lld-%02d-%02dT%02d:%02d:%02d.%03dZ";
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(y), m, d, static_cast<int>(t / kMsPerHour),
                static_cast<int>(t / kMsPerMinute % 60), static_cast<int>(t / kMsPerSecond % 60),
                static_cast<int>(t % kMsPerSecond));
  return buf;
}

}  // namespace cedar::ext
