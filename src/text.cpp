/*
 * Walks UTF-8 text one decoded sequence at a time, taking a length of 0 from decode to mean that
 * no well-formed sequence starts there. The validity check fails at such a byte, trimming stops at
 * it, and the lossy copy writes U+FFFD for that single byte and moves on.
 */
#include "text.hpp"

#include "escape.hpp"
#include "utf8.hpp"

#include <cstdint>

namespace kestrel::text {

namespace {

using utf8::decode;

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set top bit means a non-ASCII byte among the eight; decode takes over at i for one
      // sequence, then this scan resumes.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    char32_t c;
    std::size_t len = decode(s, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t len = decode(s, begin, c);
    if (len == 0 || !utf8::is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t c;
    std::size_t len = decode(s, start, c);
    // Stray continuation bytes can make the step back land on a sequence that ends before end;
    // trimming stops there.
    if (len == 0 || start + len != end || !utf8::is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string quoted(std::string_view s) {
  std::string out;
  escape::append_quoted(
      out, s, [](char32_t c) { return escape::control(c) || (c >= 0x80 && c <= 0x9f); }, escape::Invalid::Hex);
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t len = decode(s, i, c);
    if (len == 0) {
      utf8::append(out, utf8::kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace kestrel::text
