#pragma once
// Cedar `decimal` extension value: fixed point with four fractional digits.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::ext {

struct Decimal {
  int64_t scaled = 0;  // value * 10000

  // Accepted: optional '-', one or more ASCII digits, '.', one to four
  // ASCII digits ("1.0", "-12.3456"). No '+', no exponent, no whitespace.
  // The scaled value must fit in int64_t, so the range is
  // -922337203685477.5808 .. 922337203685477.5807; anything else is nullopt.
  static std::optional<Decimal> parse(std::string_view s);

  // Canonical rendering: integer part, '.', at least one fractional digit,
  // trailing zeros trimmed ("1.0", "-0.5", "12.3456").
  std::string to_string() const;

  auto operator<=>(const Decimal&) const = default;
};

}  // namespace cedar::ext
