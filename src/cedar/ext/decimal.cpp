/*
 * Converts decimal text to and from an int64_t scaled by 10000, using integer arithmetic only, so
 * no digit is rounded. Text that is malformed or out of range gives nullopt.
 */
#include "cedar/ext/decimal.hpp"

namespace cedar::ext {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view s) {
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) ++i;

  // Accumulate as a negative number so that the minimum fits.
  int64_t acc = 0;
  const size_t int_start = i;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (__builtin_mul_overflow(acc, int64_t{10}, &acc) || __builtin_sub_overflow(acc, int64_t{s[i] - '0'}, &acc))
      return std::nullopt;
  }
  if (i == int_start || i == s.size() || s[i] != '.') return std::nullopt;
  ++i;

  const size_t frac_start = i;
  int64_t frac = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (i - frac_start == 4) return std::nullopt;  // more than four digits
    frac = frac * 10 + (s[i] - '0');
  }
  const size_t frac_len = i - frac_start;
  if (frac_len == 0 || i != s.size()) return std::nullopt;
  // Scales short fractions to four digits: the 5 of "1.5" becomes 5000.
  for (size_t k = frac_len; k < 4; ++k) frac *= 10;

  if (__builtin_mul_overflow(acc, int64_t{10000}, &acc) || __builtin_sub_overflow(acc, frac, &acc)) return std::nullopt;
  // A positive value is negated last, which refuses 922337203685477.5808 without a sign.
  if (!neg && __builtin_sub_overflow(int64_t{0}, acc, &acc)) return std::nullopt;
  return Decimal{acc};
}

std::string Decimal::to_string() const {
  const bool neg = scaled < 0;
  // Unsigned negation gives the right magnitude even for INT64_MIN, where -scaled would overflow.
  const uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 10000);
  out += '.';
  uint64_t frac = mag % 10000;
  char digits[4];
  // Filling from the right keeps leading zeros: a fraction of 5 becomes "0005".
  for (int k = 3; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = 4;
  while (len > 1 && digits[len - 1] == '0') --len;
  out.append(digits, static_cast<size_t>(len));
  return out;
}

}  // namespace cedar::ext
