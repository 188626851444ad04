// Tokens of the Cedar policy and schema syntaxes: one lexer for both.
//
// White space (Unicode White_Space) and `//` comments separate tokens. The
// two syntaxes share identifiers, string literals and most punctuation; only
// policies have integer literals and operators (`.`, `==`, `&&`, `-` ...),
// only schemas the single `=`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cedar {

enum class Tok : std::uint8_t {
  End,
  Error,  // Lexer::error() says what is wrong
  Ident,
  Int,
  Str,  // text holds the quotes and the escapes as written
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Semi,
  Colon,
  ColonColon,
  Dot,
  At,
  Question,
  Eq,  // `=` (schemas)
  EqEq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  AndAnd,
  OrOr,
  Bang,
  Minus,
  Plus,
  Star,
};

struct Token {
  Tok kind = Tok::End;
  std::uint32_t begin = 0, end = 0;  // byte offsets
  std::string_view text;
};

enum class Syntax : std::uint8_t { Policy, Schema };

class Lexer {
 public:
  Lexer(std::string_view src, Syntax syntax) : src_(src), policy_(syntax == Syntax::Policy) {}

  // The next token; Tok::End at the end of the text (and from then on),
  // Tok::Error where the text holds no token, starting at the token's begin.
  Token next();

  // What is wrong at the last Tok::Error.
  const std::string& error() const { return error_; }

 private:
  void skip_space();
  Token fail(Token t, std::string msg);

  std::string_view src_;
  bool policy_;
  std::size_t pos_ = 0;
  std::string error_;
};

// "line:column: " (1-based, the column counted in bytes) of a byte offset,
// the prefix of error texts; line and column are also stored.
std::string position_prefix(std::string_view src, std::uint32_t offset, std::uint32_t& line, std::uint32_t& column);

}  // namespace cedar
