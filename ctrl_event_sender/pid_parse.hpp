// Parsing of a process identifier: an unsigned 32-bit decimal number.
#pragma once

#include <cstdint>
#include <string_view>

namespace ces {

enum class PidErrorKind { Empty, InvalidDigit, PosOverflow };

struct PidParse {
  bool ok = false;
  std::uint32_t value = 0;
  PidErrorKind kind = PidErrorKind::Empty;  // meaningful when !ok
};

// One leading '+' is allowed; every other code unit must be an ASCII
// digit. Leading zeros are fine. Failures are reported in reading order:
// the first non-digit gives InvalidDigit, the first digit that takes the
// value past 4294967295 gives PosOverflow.
PidParse parse_pid(std::u16string_view text);

// Name of the kind as it appears in the error line ("Empty", ...).
const char* pid_error_kind_name(PidErrorKind kind);

}  // namespace ces
