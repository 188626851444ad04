/*
 * Splits policy or schema text into tokens on demand. A call of next() skips white space and
 * comments, picks a token by its first character and moves the position past it; the syntax given
 * to the constructor decides whether digits and most operators are accepted. Failures go through
 * fail(), which stores a message and returns an error token without moving on. Token text is a
 * view into the source, which the caller must keep alive. position_prefix turns a byte offset into
 * the line and column for messages.
 */
#include "cedar/lexer.hpp"

#include <cstdio>

namespace cedar {
namespace {

bool is_ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Shows printable ASCII as itself and other bytes in hex, so a non-ASCII character is reported by
// its first byte: é in UTF-8 (0xC3 0xA9) gives "byte 0xc3".
std::string invalid_character(char c) {
  char buf[64];
  unsigned char uc = static_cast<unsigned char>(c);
  if (uc >= 0x20 && uc < 0x7f)
    std::snprintf(buf, sizeof buf, "invalid character `%c`", c);
  else
    std::snprintf(buf, sizeof buf, "invalid character (byte 0x%02x)", uc);
  return buf;
}

// Length of the white-space character (Unicode White_Space, ASCII included)
// that starts at src[pos], or 0 when there is none.
std::size_t space_length(std::string_view src, std::size_t pos) {
  // Past the end reads as 0x100, which no byte of a sequence matches: a
  // multi-byte space cut short by the end of the text is not a space.
  auto byte = [&](std::size_t i) { return pos + i < src.size() ? static_cast<unsigned char>(src[pos + i]) : 0x100u; };
  unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;   // space, \t \n \v \f \r
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                            // U+2000..200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string position_prefix(std::string_view src, std::uint32_t offset, std::uint32_t& line, std::uint32_t& column) {
  line = 1, column = 1;
  for (std::uint32_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u:%u: ", line, column);
  return buf;
}

// Loops because spaces and comments can alternate. A comment stops before its newline, which the
// next round takes as a space; a single `/` ends the loop and is left for next() to reject.
void Lexer::skip_space() {
  while (pos_ < src_.size()) {
    if (std::size_t n = space_length(src_, pos_)) {
      pos_ += n;
    } else if (src_[pos_] == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
}

// Leaves pos_ where it is, so calling next() again reports the same error.
Token Lexer::fail(Token t, std::string msg) {
  error_ = std::move(msg);
  t.kind = Tok::Error;
  t.end = t.begin;
  return t;
}

Token Lexer::next() {
  skip_space();
  Token t;
  t.begin = static_cast<std::uint32_t>(pos_);
  // A Token starts out as End and pos_ stays put, so later calls give End again.
  if (pos_ >= src_.size()) {
    t.end = t.begin;
    return t;
  }
  const char c = src_[pos_];
  std::size_t len = 1;
  // One of two tokens, as the next character is `n` or not.
  auto pick = [&](char n, Tok pair, Tok single) {
    // len grows to 2 for the pair alone, since pos_ advances by len at the end.
    if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != n) return single;
    len = 2;
    return pair;
  };
  if (is_ident_start(c)) {
    t.kind = Tok::Ident;
    while (pos_ + len < src_.size() && is_ident_char(src_[pos_ + len])) ++len;
  } else if (policy_ && is_digit(c)) {
    // Letters are not part of the number: `12ab` is the integer 12, then the name ab. In a schema
    // a digit that starts a token reaches the switch and is an invalid character.
    t.kind = Tok::Int;
    while (pos_ + len < src_.size() && is_digit(src_[pos_ + len])) ++len;
  } else if (c == '"') {
    t.kind = Tok::Str;
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= src_.size()) return fail(t, "unterminated string literal");
      // A backslash and the byte after it are skipped together, so `\"` does not end the string.
      // If the backslash is the last byte, i passes the end and the check above reports the
      // unterminated literal. Whether the escape is valid is not tested here.
      if (src_[i] == '\\') {
        i += 2;
        continue;
      }
      if (src_[i] == '"') break;
      ++i;
    }
    len = i + 1 - pos_;
  } else if (!policy_ && std::string_view(".+-*!&|").find(c) != std::string_view::npos) {
    return fail(t, invalid_character(c));  // operators of policies only
  } else {
    switch (c) {
      case '(':
        t.kind = Tok::LParen;
        break;
      case ')':
        t.kind = Tok::RParen;
        break;
      case '{':
        t.kind = Tok::LBrace;
        break;
      case '}':
        t.kind = Tok::RBrace;
        break;
      case '[':
        t.kind = Tok::LBracket;
        break;
      case ']':
        t.kind = Tok::RBracket;
        break;
      case ',':
        t.kind = Tok::Comma;
        break;
      case ';':
        t.kind = Tok::Semi;
        break;
      case '@':
        t.kind = Tok::At;
        break;
      case '?':
        t.kind = Tok::Question;
        break;
      case '.':
        t.kind = Tok::Dot;
        break;
      case '+':
        t.kind = Tok::Plus;
        break;
      case '-':
        t.kind = Tok::Minus;
        break;
      case '*':
        t.kind = Tok::Star;
        break;
      case ':':
        t.kind = pick(':', Tok::ColonColon, Tok::Colon);
        break;
      case '!':
        t.kind = pick('=', Tok::NotEq, Tok::Bang);
        break;
      case '<':
        // Schemas have no comparison operators, so `>=` there is Gt followed by Eq.
        t.kind = policy_ ? pick('=', Tok::LtEq, Tok::Lt) : Tok::Lt;
        break;
      case '>':
        t.kind = policy_ ? pick('=', Tok::GtEq, Tok::Gt) : Tok::Gt;
        break;
      case '=':
        // In a policy a lone `=` makes pick() answer Error, which the next line turns into a
        // message with a hint. In a schema `==` is two Eq tokens.
        t.kind = policy_ ? pick('=', Tok::EqEq, Tok::Error) : Tok::Eq;
        if (t.kind == Tok::Error) return fail(t, "unexpected `=`, did you mean `==`?");
        break;
      case '&':
        t.kind = pick('&', Tok::AndAnd, Tok::Error);
        if (t.kind == Tok::Error) return fail(t, "unexpected `&`, did you mean `&&`?");
        break;
      case '|':
        t.kind = pick('|', Tok::OrOr, Tok::Error);
        if (t.kind == Tok::Error) return fail(t, "unexpected `|`, did you mean `||`?");
        break;
      default:
        return fail(t, invalid_character(c));
    }
  }
  pos_ += len;
  t.end = static_cast<std::uint32_t>(pos_);
  t.text = src_.substr(t.begin, len);
  return t;
}

}  // namespace cedar
