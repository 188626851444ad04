// UTF-8 for the whole library: reading one scalar value, writing one, and
// Unicode white space. Header-only, so that the Cedar engine uses it too
// without the rest of the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at s[i] (i < s.size()), its scalar value
// in cp; 0 when none starts there (overlong forms, surrogates and values above
// U+10FFFF included), cp then untouched.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len;
  char32_t c, min;
  if ((b & 0xe0) == 0xc0)
    len = 2, c = b & 0x1f, min = 0x80;
  else if ((b & 0xf0) == 0xe0)
    len = 3, c = b & 0x0f, min = 0x800;
  else if ((b & 0xf8) == 0xf0)
    len = 4, c = b & 0x07, min = 0x10000;
  else
    return 0;
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (at(i + k) & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  cp = c;
  return len;
}

// Appends the encoding of the scalar value cp.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Unicode White_Space.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace kestrel::utf8
