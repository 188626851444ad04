/*
 * Turns UTF-16 text into a 32-bit number in one pass that stops at the first problem, and names
 * the kinds of failure for the error line.
 */
#include "pid_parse.hpp"

namespace ces {

PidParse parse_pid(std::u16string_view text) {
  PidParse r;
  if (text.empty()) {
    r.kind = PidErrorKind::Empty;
    return r;
  }
  if (text.front() == u'+') {
    text.remove_prefix(1);
    // A lone "+" is an invalid digit; Empty is kept for text with nothing in it.
    if (text.empty()) {
      r.kind = PidErrorKind::InvalidDigit;
      return r;
    }
  }
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') {
      r.kind = PidErrorKind::InvalidDigit;
      return r;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    // Checked after every digit, so value never exceeds 42949672959 and cannot wrap in 64 bits.
    if (value > UINT32_MAX) {
      r.kind = PidErrorKind::PosOverflow;
      return r;
    }
  }
  r.ok = true;
  r.value = static_cast<std::uint32_t>(value);
  return r;
}

const char* pid_error_kind_name(PidErrorKind kind) {
  switch (kind) {
    case PidErrorKind::Empty:
      return "Empty";
    case PidErrorKind::InvalidDigit:
      return "InvalidDigit";
    case PidErrorKind::PosOverflow:
      return "PosOverflow";
  }
  return "InvalidDigit";
}

}  // namespace ces
