/*
 * Turns the source text of string literals and `like` patterns into their values, and quotes
 * strings for output. Both unescapers run the same loop over the bytes; bytes outside escapes are
 * copied unchanged, so UTF-8 text passes through. In pattern mode a wildcard closes the current
 * piece, so a pattern with n wildcards ends up as n + 1 pieces. The first bad escape stops the
 * loop with a message in err.
 */
#include "cedar/text.hpp"

#include "escape.hpp"
#include "utf8.hpp"

#include <cstdio>

namespace cedar {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared body of both unescapers. `pieces` non-null: pattern mode.
bool unescape(std::string_view s, std::string& cur, std::vector<std::string>* pieces, std::string& err) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two stars in a row push an empty piece between them. The clear() is needed because a
    // moved-from string has no specified content.
    if (c == '*' && pieces) {
      pieces->push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '\r') {
      err = "a carriage return in a string literal must be written `\\r`";
      return false;
    }
    if (c != '\\') {
      cur += c;
      continue;
    }
    // From here i is at the escape letter. Each case must leave i on the last byte it used, as the
    // loop header steps past it.
    if (++i >= s.size()) {
      err = "invalid escape at end of string";
      return false;
    }
    char e = s[i];
    switch (e) {
      case 'n':
        cur += '\n';
        break;
      case 'r':
        cur += '\r';
        break;
      case 't':
        cur += '\t';
        break;
      case '0':
        cur += '\0';
        break;
      case '\\':
        cur += '\\';
        break;
      case '\'':
        cur += '\'';
        break;
      case '"':
        cur += '"';
        break;
      case '*':
        if (!pieces) {
          err = "invalid escape `\\*` (only allowed in `like` patterns)";
          return false;
        }
        // Goes into the current piece as text, so it does not split the pattern.
        cur += '*';
        break;
      case 'x': {
        // A digit beyond the end counts as -1, so a short escape and a wrong digit get the same
        // error.
        int h = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int l = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (h < 0 || l < 0) {
          err = "invalid `\\x` escape: expected two hex digits";
          return false;
        }
        int v = h * 16 + l;
        // `\x41` gives 4 * 16 + 1 = 65, an `A`. A larger value such as 0x80 would add a lone byte
        // that is not valid UTF-8.
        if (v > 0x7F) {
          err = "invalid `\\x` escape: value above 0x7F";
          return false;
        }
        i += 2;
        if (v == '*' && pieces) {  // an escaped code of `*` is still a wildcard
          pieces->push_back(std::move(cur));
          cur.clear();
          break;
        }
        cur += static_cast<char>(v);
        break;
      }
      case 'u': {
        if (i + 1 >= s.size() || s[i + 1] != '{') {
          err = "invalid `\\u` escape: expected `{`";
          return false;
        }
        std::size_t j = i + 2;
        char32_t v = 0;
        int n = 0;
        while (j < s.size() && s[j] != '}') {
          // A leading `_` is not skipped and fails as a non-digit below.
          if (s[j] == '_' && n > 0) {  // digits may be separated by `_`, as in `\u{10_FFFF}`
            ++j;
            continue;
          }
          int d = hex_digit(s[j]);
          // Only digits are counted, not separators. Six digits reach at most 0xFFFFFF, so v
          // cannot overflow before the range check.
          if (d < 0 || ++n > 6) {
            err = "invalid `\\u{...}` escape: expected 1 to 6 hex digits";
            return false;
          }
          v = v * 16 + static_cast<char32_t>(d);
          ++j;
        }
        if (j >= s.size() || n == 0) {
          err = "invalid `\\u{...}` escape: expected 1 to 6 hex digits";
          return false;
        }
        // Surrogates are code points but have no valid UTF-8 encoding.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          err = "invalid `\\u{...}` escape: not a Unicode scalar value";
          return false;
        }
        i = j;
        if (v == '*' && pieces) {  // an escaped code of `*` is still a wildcard
          pieces->push_back(std::move(cur));
          cur.clear();
          break;
        }
        kestrel::utf8::append(cur, v);
        break;
      }
      default: {
        char buf[64];
        unsigned char uc = static_cast<unsigned char>(e);
        // Only printable ASCII is echoed; a byte from a multi-byte character would put broken
        // UTF-8 into the message.
        if (uc >= 0x20 && uc < 0x7f)
          std::snprintf(buf, sizeof buf, "invalid escape `\\%c`", e);
        else
          std::snprintf(buf, sizeof buf, "invalid escape sequence");
        err = buf;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> unescape_string(std::string_view body, std::string& err) {
  std::string out;
  // Without a backslash or carriage return there is nothing to resolve or refuse, so the body is
  // copied as it is.
  if (body.find_first_of("\\\r") == std::string_view::npos) return std::string(body);
  if (!unescape(body, out, nullptr, err)) return std::nullopt;
  return out;
}

// Replaces what out held. On failure, the pieces finished before the error remain in it.
bool unescape_pattern(std::string_view body, Pattern& out, std::string& err) {
  std::string cur;
  out.pieces.clear();
  if (!unescape(body, cur, &out.pieces, err)) return false;
  // The text after the last wildcard is pushed even when empty: `a*` gives "a" and "", and an
  // empty pattern gives one empty piece.
  out.pieces.push_back(std::move(cur));
  return true;
}

std::string quote_string(std::string_view s) {
  std::string out;
  kestrel::escape::append_quoted(out, s, kestrel::escape::control, kestrel::escape::Invalid::Raw);
  return out;
}

}  // namespace cedar
