// The quoted form of a text in messages: between double quotes, '"' and '\'
// escaped, tab, newline, return and NUL as \t \n \r \0, and every other
// scalar value the caller's rule names as \u{..} (lower-case hex). Each
// caller chooses which values are shown escaped and how bytes that are not
// UTF-8 appear. Header-only, so that the Cedar engine uses it too without
// the rest of the core.
#pragma once

#include "utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::escape {

// Bytes that start no well-formed UTF-8 sequence: as they are, or as \xNN.
enum class Invalid { Raw, Hex };

// C0 controls and DEL.
inline bool control(char32_t c) { return c < 0x20 || c == 0x7f; }

inline void append_hex(std::string& out, std::uint32_t v, int min_digits) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0 || n < min_digits);
  while (n > 0) out += digits[--n];
}

template <class Escaped>
void append_quoted(std::string& out, std::string_view s, Escaped escaped, Invalid invalid) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      if (invalid == Invalid::Hex) {
        out += "\\x";
        append_hex(out, static_cast<unsigned char>(s[i]), 2);
      } else {
        out += s[i];
      }
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (escaped(c)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(c), 1);
          out += '}';
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
  out += '"';
}

}  // namespace kestrel::escape
