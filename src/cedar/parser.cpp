// Recursive-descent parser for Cedar policy text.
#include "cedar/parser.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>

#include "cedar/ext/functions.hpp"
#include "cedar/lexer.hpp"
#include "cedar/text.hpp"

namespace cedar {
namespace {

// Longest chain of nodes from the root of an expression to a leaf. Bounds the
// recursion of every consumer (evaluation, validation, destruction).
constexpr std::uint32_t kMaxHeight = 1500;

// Words that check_name_part() refuses as names. `when`, `permit` and `principal` are not among
// them, as they have a meaning in certain places only: `context.when` is an ordinary attribute
// access.
bool is_reserved(std::string_view s) {
  return s == "true" || s == "false" || s == "if" || s == "then" || s == "else" || s == "in" || s == "like" ||
         s == "has" || s == "is" || s == "__cedar";
}

// Reads one text with a single token of lookahead, cur_. A grammar method such as expr() starts
// with cur_ on the first token of its construct and leaves it on the first token after it; errors
// end the parse by throwing ParseError. Expression methods call one another from the loosest
// binding to the tightest: expr, and_expr, relation, add, mult, unary, member, primary. Nodes with
// children pass through finish(), which bounds their height.
class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text), lex_(text, Syntax::Policy) {
    // Tokens and spans hold 32-bit offsets, so longer texts are refused before the first token is
    // read. advance() then loads that token, so the constructor itself can throw on bad text.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw ParseError("1:1: input too long", 0, 1, 1);
    advance();
  }

  // Empty text gives an empty set. The first error in a statement ends the parse without a partial
  // result.
  PolicySetAst policy_set() {
    PolicySetAst out;
    while (cur_.kind != Tok::End) out.statements.push_back(policy());
    return out;
  }

  // Without the check for the end, `1 2` would parse as 1 and drop the rest.
  ExprPtr whole_expression() {
    ExprPtr e = expr();
    expect(Tok::End, "end of input");
    return e;
  }

  std::string whole_type() {
    std::string t = path("entity type");
    expect(Tok::End, "end of input");
    return t;
  }

 private:
  // ---- errors ----
  [[noreturn]] void fail_at(std::uint32_t off, const std::string& msg) const {
    std::uint32_t line, col;
    // A statement of its own, because position_prefix() fills line and col, which the throw below
    // reads.
    std::string pos = position_prefix(src_, off, line, col);
    throw ParseError(pos + msg, off, line, col);
  }
  [[noreturn]] void unexpected(const char* wanted) const {
    std::string found;
    if (cur_.kind == Tok::End) {
      found = "end of input";
    } else {
      std::string_view t = cur_.text.substr(0, 40);
      found = "`" + std::string(t) + (cur_.text.size() > 40 ? "...`" : "`");
    }
    fail_at(cur_.begin, std::string("unexpected ") + found + ", expected " + wanted);
  }

  // prev_end_ takes the end of the token being consumed, which node() uses as the end of a span.
  // Lexer errors throw here, so the grammar methods never have to deal with Tok::Error.
  void advance() {
    prev_end_ = cur_.end;
    cur_ = lex_.next();
    if (cur_.kind == Tok::Error) fail_at(cur_.begin, lex_.error());
  }

  bool at(Tok k) const { return cur_.kind == k; }
  bool at_ident(std::string_view s) const { return cur_.kind == Tok::Ident && cur_.text == s; }
  bool accept(Tok k) {
    if (cur_.kind != k) return false;
    advance();
    return true;
  }
  Token expect(Tok k, const char* wanted) {
    if (cur_.kind != k) unexpected(wanted);
    Token t = cur_;
    advance();
    return t;
  }
  void expect_ident(std::string_view s) {
    if (!at_ident(s)) {
      std::string w = "`" + std::string(s) + "`";
      unexpected(w.c_str());
    }
    advance();
  }

  // Decodes a string token without its quotes. In pattern mode the result goes to *pat, which must
  // then not be null, and the returned string is empty. An error is placed at the start of the
  // literal, not at the bad escape.
  [[gnu::noinline]] std::string string_value(const Token& t, bool pattern_mode, Pattern* pat = nullptr) {
    std::string err;
    std::string_view body = t.text.substr(1, t.text.size() - 2);
    std::optional<std::string> v;
    if (pattern_mode) {
      if (!unescape_pattern(body, *pat, err)) fail_at(t.begin, err);
      return {};
    }
    v = unescape_string(body, err);
    if (!v) fail_at(t.begin, err);
    return *v;
  }

  // ---- statements ----
  Policy policy() {
    Policy p;
    // Taken before the annotations, so that the span and p.text include them.
    std::uint32_t start = cur_.begin;
    std::unordered_set<std::string> seen_keys;
    while (at(Tok::At)) {
      advance();
      if (!at(Tok::Ident)) unexpected("annotation name");
      Annotation a;
      a.key = std::string(cur_.text);
      // Kept for the duplicate error, which is raised after the value has been read.
      std::uint32_t key_at = cur_.begin;
      advance();
      if (accept(Tok::LParen)) {
        Token s = expect(Tok::Str, "string");
        a.value = string_value(s, false);
        expect(Tok::RParen, "`)`");
      }
      if (!seen_keys.insert(a.key).second) fail_at(key_at, "duplicate annotation `@" + a.key + "`");
      p.annotations.push_back(std::move(a));
    }
    if (at_ident("permit")) {
      p.effect = Effect::Permit;
    } else if (at_ident("forbid")) {
      p.effect = Effect::Forbid;
    } else {
      unexpected("`permit` or `forbid`");
    }
    advance();
    expect(Tok::LParen, "`(`");
    scope(p.principal, "principal");
    expect(Tok::Comma, "`,`");
    action_scope(p.action);
    expect(Tok::Comma, "`,`");
    scope(p.resource, "resource");
    // A comma after the resource is allowed when `)` follows; a fourth element gets its own
    // message.
    if (accept(Tok::Comma) && !at(Tok::RParen))
      fail_at(cur_.begin, "a policy scope has exactly three elements: principal, action, resource");
    expect(Tok::RParen, "`)`");
    while (at_ident("when") || at_ident("unless")) {
      Condition c;
      c.span.begin = cur_.begin;
      c.is_when = cur_.text == "when";
      advance();
      expect(Tok::LBrace, "`{`");
      if (at(Tok::RBrace)) fail_at(cur_.begin, "a condition needs an expression");
      c.expr = expr();
      c.span.end = expect(Tok::RBrace, "`}`").end;
      p.conditions.push_back(std::move(c));
    }
    if (!at(Tok::Semi)) unexpected("`when`, `unless` or `;`");
    // Must run before advance(), while cur_ is still the `;`, so that the span ends just after it.
    p.span = {start, cur_.end};
    advance();
    p.text = std::string(src_.substr(p.span.begin, p.span.end - p.span.begin));
    return p;
  }

  // Collects name parts until a `::` is followed by a string. `A::B::"x"` runs the loop twice,
  // over `A::` and `B::`, and gives the type A::B with the id x. A name without an id is an error.
  EntityUIDPtr entity_ref() {
    if (!at(Tok::Ident)) unexpected("entity UID");
    std::string type;
    for (;;) {
      if (!at(Tok::Ident)) unexpected("identifier or string");
      check_name_part();
      type += cur_.text;
      advance();
      expect(Tok::ColonColon, "`::`");
      if (at(Tok::Str)) break;
      type += "::";
    }
    Token s = cur_;
    advance();
    return std::make_shared<const EntityUID>(std::move(type), string_value(s, false));
  }

  // Looks at cur_, so it has to be called after the test for an identifier and before advance().
  void check_name_part() {
    if (is_reserved(cur_.text))
      fail_at(cur_.begin, "`" + std::string(cur_.text) + "` is a reserved word and cannot be used as a name");
  }

  // Reads the variable and an optional `==`, `in`, `is T` or `is T in`. For a bare variable sc
  // keeps its initial op.
  void scope(ScopeConstraint& sc, const char* var) {
    expect_ident(var);
    auto target = [&]() {
      // The slot must be named like the variable it constrains, so `principal == ?resource` fails.
      // The error points at the `?`, hence q.
      if (at(Tok::Question)) {
        std::uint32_t q = cur_.begin;
        advance();
        if (!at(Tok::Ident) || cur_.text != var) fail_at(q, std::string("expected the slot `?") + var + "`");
        advance();
        sc.slot = true;
      } else {
        sc.entities.push_back(entity_ref());
      }
    };
    if (accept(Tok::EqEq)) {
      sc.op = ScopeConstraint::Op::Eq;
      target();
    } else if (at_ident("is")) {
      advance();
      sc.type = path("entity type");
      if (at_ident("in")) {
        advance();
        sc.op = ScopeConstraint::Op::IsIn;
        target();
      } else {
        sc.op = ScopeConstraint::Op::Is;
      }
    } else if (at_ident("in")) {
      advance();
      sc.op = ScopeConstraint::Op::In;
      if (at(Tok::LBracket)) fail_at(cur_.begin, std::string("`") + var + " in [...]` is only allowed for `action`");
      target();
    }
  }

  void check_action_uid(const EntityUIDPtr& u, std::uint32_t off) {
    std::string_view t = u->type;
    // The type is Action itself or ends in `::Action`: App::Action passes, while MyAction does
    // not, as its last 8 characters lack the `::`.
    if (!(t == "Action" || (t.size() > 8 && t.substr(t.size() - 8) == "::Action")))
      fail_at(off, "expected an entity of type `Action` in the action scope, found `" + u->to_string() + "`");
  }

  void action_scope(ScopeConstraint& sc) {
    expect_ident("action");
    if (accept(Tok::EqEq)) {
      sc.op = ScopeConstraint::Op::Eq;
      // Saved before entity_ref() consumes the tokens, so that a wrong type is reported at the
      // start of the UID.
      std::uint32_t off = cur_.begin;
      if (at(Tok::Question)) fail_at(off, "slots are not allowed in the action scope");
      sc.entities.push_back(entity_ref());
      check_action_uid(sc.entities.back(), off);
    } else if (at_ident("in")) {
      advance();
      sc.op = ScopeConstraint::Op::In;
      if (at(Tok::Question)) fail_at(cur_.begin, "slots are not allowed in the action scope");
      if (accept(Tok::LBracket)) {
        // Tells `in [E]` from `in E`, which both leave one entity. The list may be empty or end
        // with a comma.
        sc.is_list = true;
        if (!at(Tok::RBracket)) {
          for (;;) {
            std::uint32_t off = cur_.begin;
            sc.entities.push_back(entity_ref());
            check_action_uid(sc.entities.back(), off);
            if (!accept(Tok::Comma)) break;
            if (at(Tok::RBracket)) break;
          }
        }
        expect(Tok::RBracket, "`,` or `]`");
      } else {
        std::uint32_t off = cur_.begin;
        sc.entities.push_back(entity_ref());
        check_action_uid(sc.entities.back(), off);
      }
    } else if (at_ident("is")) {
      fail_at(cur_.begin, "`is` is not allowed in the action scope");
    }
  }

  // Joins the parts of `A::B` without the spaces or comments between them. Unlike in entity_ref(),
  // a string after `::` is an error.
  std::string path(const char* what) {
    if (!at(Tok::Ident)) unexpected(what);
    std::string out;
    for (;;) {
      check_name_part();
      out += cur_.text;
      advance();
      if (!at(Tok::ColonColon)) break;
      advance();
      if (!at(Tok::Ident)) unexpected("identifier");
      out += "::";
    }
    return out;
  }

  // ---- expressions ----
  struct DepthGuard {
    Parser& p;
    // Counts the expr() calls in progress. Parentheses, arguments, set and record elements and the
    // parts of an `if` all recurse through expr(), so this one count limits how deep the parser's
    // own recursion goes.
    DepthGuard(Parser& pp, std::uint32_t off) : p(pp) {
      if (++p.depth_ > kMaxNesting) p.fail_at(off, "expression nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // The span ends at the last token consumed so far. Create the node after reading its parts, or
  // set span.end again afterwards, as the set and record literals do.
  std::shared_ptr<Expr> node(ExprKind k, std::uint32_t begin) {
    auto e = std::make_shared<Expr>();
    e->kind = k;
    e->span = {begin, prev_end_};
    return e;
  }
  // Call it once args is complete: the height is one more than that of the tallest child.
  // DepthGuard does not see long chains, since `a + a + a` stays within one expr() call while the
  // tree gains a level per operator; this limit does.
  ExprPtr finish(std::shared_ptr<Expr> e) {
    std::uint32_t h = 0;
    for (const auto& a : e->args)
      if (a->height > h) h = a->height;
    if (++h > kMaxHeight) fail_at(e->span.begin, "expression too deeply nested or too long");
    e->height = h;
    return e;
  }
  ExprPtr binary(ExprKind k, ExprPtr l, ExprPtr r) {
    auto e = node(k, l->span.begin);
    e->args = {std::move(l), std::move(r)};
    return finish(e);
  }

  ExprPtr expr() {
    DepthGuard g(*this, cur_.begin);
    // `if` is recognised at the start of an expression, so `1 + if ...` fails in primary(). The
    // else branch is a full expr(): `if a then b else c || d` has `c || d` as its last part.
    if (at_ident("if")) {
      std::uint32_t b = cur_.begin;
      advance();
      ExprPtr c = expr();
      expect_ident("then");
      ExprPtr t = expr();
      expect_ident("else");
      ExprPtr f = expr();
      auto e = node(ExprKind::If, b);
      e->args = {std::move(c), std::move(t), std::move(f)};
      return finish(e);
    }
    // The loop groups to the left: `a || b || c` becomes (a || b) || c.
    ExprPtr l = and_expr();
    while (accept(Tok::OrOr)) l = binary(ExprKind::Or, l, and_expr());
    return l;
  }

  ExprPtr and_expr() {
    ExprPtr l = relation();
    while (accept(Tok::AndAnd)) l = binary(ExprKind::And, l, relation());
    return l;
  }

  ExprPtr relation() {
    ExprPtr l = add();
    ExprKind k;
    switch (cur_.kind) {
      case Tok::EqEq:
        k = ExprKind::Eq;
        break;
      case Tok::NotEq:
        k = ExprKind::NotEq;
        break;
      case Tok::Lt:
        k = ExprKind::Less;
        break;
      case Tok::LtEq:
        k = ExprKind::LessEq;
        break;
      case Tok::Gt:
        k = ExprKind::Greater;
        break;
      case Tok::GtEq:
        k = ExprKind::GreaterEq;
        break;
      case Tok::Ident:
        // The lexer knows these operators as plain identifiers. Another identifier, such as
        // `then`, ends the relation and is left to the caller.
        if (cur_.text == "in") {
          k = ExprKind::In;
          break;
        }
        if (cur_.text == "has") return has_expr(l);
        if (cur_.text == "like") return like_expr(std::move(l));
        if (cur_.text == "is") return is_expr(std::move(l));
        return l;
      default:
        return l;
    }
    advance();
    ExprPtr r = add();
    return no_chain(binary(k, l, r));
  }

  // Out of line, so its locals take no room in the frame of relation(), which is on the stack once
  // per nesting level.
  [[gnu::noinline]] ExprPtr like_expr(ExprPtr l) {
    advance();
    Token s = expect(Tok::Str, "pattern string");
    auto e = node(ExprKind::Like, l->span.begin);
    string_value(s, true, &e->pattern);
    e->args = {l};
    return no_chain(finish(e));
  }

  [[gnu::noinline]] ExprPtr is_expr(ExprPtr l) {
    advance();
    // Made before the type is read, so the end of its span is corrected below.
    auto e = node(ExprKind::Is, l->span.begin);
    e->name = path("entity type");
    e->span.end = prev_end_;
    e->args = {l};
    ExprPtr is = finish(e);
    if (at_ident("in")) {
      advance();
      ExprPtr r = add();
      // `x is T in y` becomes `x is T && x in y`, where both sides share the node of x.
      ExprPtr in = binary(ExprKind::In, l, r);
      return no_chain(binary(ExprKind::And, is, in));
    }
    return no_chain(is);
  }

  // Relations do not chain: `a < b < c` is an error.
  [[gnu::noinline]] ExprPtr no_chain(ExprPtr e) {
    switch (cur_.kind) {
      case Tok::EqEq:
      case Tok::NotEq:
      case Tok::Lt:
      case Tok::LtEq:
      case Tok::Gt:
      case Tok::GtEq:
        // fail_at() does not return, so control cannot fall into the next case.
        fail_at(cur_.begin, "comparison operators cannot be chained; use parentheses");
      case Tok::Ident:
        if (cur_.text == "in" || cur_.text == "has" || cur_.text == "like" || cur_.text == "is")
          fail_at(cur_.begin, "`" + std::string(cur_.text) + "` cannot follow another relation; use parentheses");
        break;
      default:
        break;
    }
    return e;
  }

  [[gnu::noinline]] ExprPtr has_expr(ExprPtr l) {
    advance();  // has
    std::vector<std::string> names;
    if (at(Tok::Str)) {
      // Decoded before advance() replaces cur_. A quoted name stands alone; dotted paths are for
      // identifiers.
      names.push_back(string_value(cur_, false));
      advance();
    } else if (at(Tok::Ident)) {
      check_name_part();
      names.emplace_back(cur_.text);
      advance();
      while (at(Tok::Dot)) {
        advance();
        if (!at(Tok::Ident)) unexpected("attribute name");
        check_name_part();
        names.emplace_back(cur_.text);
        advance();
      }
    } else {
      unexpected("attribute name or string");
    }
    // e has a.b.c  ->  e has a && e.a has b && e.a.b has c
    ExprPtr result, obj = l;
    // obj is the receiver of the current test. For a.b.c the first round tests a on e and makes
    // obj e.a, the second tests b and makes obj e.a.b, and the third tests c and needs no further
    // access. Joining left to right puts the test of a before the test that reads e.a.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto h = node(ExprKind::HasAttr, l->span.begin);
      h->name = names[i];
      h->args = {obj};
      ExprPtr hp = finish(h);
      result = result ? binary(ExprKind::And, result, hp) : hp;
      if (i + 1 < names.size()) {
        auto g = node(ExprKind::GetAttr, l->span.begin);
        g->name = names[i];
        g->args = {obj};
        obj = finish(g);
      }
    }
    return no_chain(result);
  }

  ExprPtr add() {
    // Groups to the left: `10 - 3 - 2` becomes (10 - 3) - 2. Operands come from mult(), so `*`
    // binds tighter.
    ExprPtr l = mult();
    for (;;) {
      if (accept(Tok::Plus))
        l = binary(ExprKind::Add, l, mult());
      else if (accept(Tok::Minus))
        l = binary(ExprKind::Sub, l, mult());
      else
        return l;
    }
  }

  ExprPtr mult() {
    ExprPtr l = unary();
    while (accept(Tok::Star)) l = binary(ExprKind::Mul, l, unary());
    return l;
  }

  ExprPtr unary() {
    if (!at(Tok::Bang) && !at(Tok::Minus)) return member();
    return unary_ops();
  }

  // A run of one operator, `!!x` or `--x` (at most 4). A negated integer
  // literal is one literal, so the minimum Long parses, unless a member access
  // follows: `-1.a` is `-(1.a)`.
  [[gnu::noinline]] ExprPtr unary_ops() {
    const Tok op = cur_.kind;
    // Starts of the operators, outermost first. The test for 4 below comes before the write, which
    // keeps the index in range.
    std::uint32_t starts[4];
    int n_ops = 0;
    while (at(Tok::Bang) || at(Tok::Minus)) {
      if (cur_.kind != op)
        fail_at(cur_.begin, std::string("unexpected `") + (op == Tok::Bang ? "-` after `!`" : "!` after `-`") +
                                "; use parentheses to mix unary operators");
      if (n_ops == 4) fail_at(cur_.begin, "too many unary operators in a row (at most 4)");
      starts[n_ops++] = cur_.begin;
      advance();
    }
    ExprPtr e;
    if (op == Tok::Minus && at(Tok::Int)) {
      Token lit = cur_;
      advance();
      if (at(Tok::Dot) || at(Tok::LBracket)) {
        e = accesses(int_literal(lit, false, lit.begin));
      } else {
        // The innermost minus becomes part of the literal. For `--5`, n_ops goes from 2 to 1, the
        // literal is -5 starting at the second minus, and the loop below wraps one Neg around it.
        --n_ops;
        e = int_literal(lit, true, starts[n_ops]);
      }
    } else {
      e = member();
    }
    // Wraps from the inside out, last operator first, so that a node's span starts at its own
    // operator.
    while (n_ops > 0) {
      --n_ops;
      auto n = node(op == Tok::Bang ? ExprKind::Not : ExprKind::Neg, starts[n_ops]);
      n->args = {e};
      e = finish(n);
    }
    return e;
  }

  // The value of an integer token (already consumed), negated when asked.
  ExprPtr int_literal(const Token& t, bool negative, std::uint32_t begin) {
    std::uint64_t v = 0;
    // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : t.text) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests v * 10 + d <= limit without overflowing. With the positive limit and v =
      // 922337203685477580, a next digit of 7 gives a bound equal to v and passes; 8 gives a bound
      // one lower and fails.
      if (v > (limit - d) / 10)
        fail_at(t.begin, "integer literal `" + std::string(t.text.substr(0, 40)) + "` is out of range");
      v = v * 10 + d;
    }
    auto e = node(ExprKind::Long, begin);
    // Negates as unsigned: 0 - 2^63 wraps to 2^63, whose bits are the minimum Long, where negating
    // a signed value would overflow.
    e->l = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return e;
  }

  ExprPtr member() { return accesses(primary()); }

  // Applies postfix steps in a loop, with the result so far as the receiver of the next one, so
  // `a.b["c"]` is the access of c on a.b. A reserved word cannot follow the dot, but the bracket
  // form takes it: `x["if"]`.
  ExprPtr accesses(ExprPtr e) {
    for (;;) {
      if (at(Tok::Dot)) {
        advance();
        if (!at(Tok::Ident)) unexpected("attribute or method name");
        check_name_part();
        std::string name(cur_.text);
        std::uint32_t name_at = cur_.begin;
        advance();
        if (at(Tok::LParen)) {
          advance();
          // The receiver goes in as the first argument, which the arities in method() count.
          std::vector<ExprPtr> args = {e};
          expr_list(args, Tok::RParen);
          e = method(e->span.begin, name, name_at, std::move(args));
        } else {
          auto g = node(ExprKind::GetAttr, e->span.begin);
          g->name = std::move(name);
          g->args = {e};
          e = finish(g);
        }
      } else if (at(Tok::LBracket)) {
        advance();
        Token s = expect(Tok::Str, "string");
        expect(Tok::RBracket, "`]`");
        auto g = node(ExprKind::GetAttr, e->span.begin);
        g->name = string_value(s, false);
        g->args = {e};
        e = finish(g);
      } else {
        return e;
      }
    }
  }

  // Parses `expr, expr, ...` up to the closing token (consumed).
  void expr_list(std::vector<ExprPtr>& out, Tok close) {
    // Accepts an empty list, and further down a comma before the closing token; a comma with
    // nothing before it fails in expr().
    if (accept(close)) return;
    for (;;) {
      out.push_back(expr());
      if (accept(close)) return;
      expect(Tok::Comma, close == Tok::RParen ? "`,` or `)`" : "`,` or `]`");
      if (accept(close)) return;
    }
  }

  // Builtin methods become their own kinds; extension methods come from the
  // extension table.
  [[gnu::noinline]] ExprPtr method(std::uint32_t begin, const std::string& name, std::uint32_t name_at,
                                   std::vector<ExprPtr> args) {
    static const struct {
      const char* name;
      ExprKind kind;
      int arity;  // including the receiver
    } builtins[] = {
        {"contains", ExprKind::Contains, 2},       {"containsAll", ExprKind::ContainsAll, 2},
        {"containsAny", ExprKind::ContainsAny, 2}, {"isEmpty", ExprKind::IsEmpty, 1},
        {"hasTag", ExprKind::HasTag, 2},           {"getTag", ExprKind::GetTag, 2},
    };
    for (const auto& m : builtins) {
      if (name != m.name) continue;
      // Both numbers in the message leave out the receiver: `s.contains()` has one argument here
      // and is reported as requiring 1 but getting 0.
      if (static_cast<int>(args.size()) != m.arity) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "call to `%s` requires exactly %d argument%s, but got %d", m.name, m.arity - 1,
                      m.arity == 2 ? "" : "s", static_cast<int>(args.size()) - 1);
        fail_at(name_at, buf);
      }
      auto e = node(m.kind, begin);
      e->name = name;
      e->args = std::move(args);
      return finish(e);
    }
    // Reached when no builtin matched, so a builtin takes precedence over an extension method of
    // the same name.
    const ext::Function* f = ext::find(name);
    if (!f) fail_at(name_at, "`" + name + "` is not a valid method");
    if (!f->method) fail_at(name_at, "`" + name + "` is a function, not a method");
    return ext_call(f, begin, name, std::move(args));
  }

  // Shared by methods and functions; the callers have already matched f->method to the form of the
  // call. The number and types of the arguments are not checked here. The node keeps the pointer
  // f, not a copy of the table entry.
  ExprPtr ext_call(const ext::Function* f, std::uint32_t begin, std::string name, std::vector<ExprPtr> args) {
    auto e = node(ExprKind::ExtCall, begin);
    e->fn = f;
    e->name = std::move(name);
    e->args = std::move(args);
    return finish(e);
  }

  [[gnu::noinline]] ExprPtr record_literal(std::uint32_t b) {
    advance();
    // keys and args grow together: keys[i] belongs to args[i], in source order.
    auto e = node(ExprKind::Record, b);
    std::unordered_set<std::string> seen;
    if (!accept(Tok::RBrace)) {
      for (;;) {
        std::string key;
        std::uint32_t key_at = cur_.begin;
        if (at(Tok::Str)) {
          key = string_value(cur_, false);
        } else if (at(Tok::Ident)) {
          check_name_part();
          key = std::string(cur_.text);
        } else {
          unexpected("record key");
        }
        advance();
        expect(Tok::Colon, "`:`");
        // Compares decoded keys, so `{a: 1, "a": 2}` is a duplicate. It has to come before key is
        // moved away.
        if (!seen.insert(key).second) fail_at(key_at, "duplicate key `" + key + "` in record literal");
        e->keys.push_back(std::move(key));
        e->args.push_back(expr());
        if (accept(Tok::RBrace)) break;
        expect(Tok::Comma, "`,` or `}`");
        if (accept(Tok::RBrace)) break;
      }
    }
    e->span.end = prev_end_;
    return finish(e);
  }

  ExprPtr primary() {
    std::uint32_t b = cur_.begin;
    switch (cur_.kind) {
      case Tok::Int: {
        Token t = cur_;
        advance();
        return int_literal(t, false, b);
      }
      case Tok::Str: {
        Token s = cur_;
        advance();
        auto e = node(ExprKind::String, b);
        e->str = std::make_shared<const std::string>(string_value(s, false));
        return e;
      }
      case Tok::LParen: {
        advance();
        // Parentheses leave no node, and the span stays that of the inner expression: in `(a + b)
        // * c` the product starts at a, offset 1.
        ExprPtr e = expr();
        expect(Tok::RParen, "`)`");
        return e;
      }
      case Tok::LBracket: {
        advance();
        auto e = node(ExprKind::Set, b);
        expr_list(e->args, Tok::RBracket);
        e->span.end = prev_end_;
        return finish(e);
      }
      case Tok::LBrace:
        return record_literal(b);
      case Tok::Question: {
        // Slots belong in the scope, so both ways out of this case throw.
        advance();
        if (at_ident("principal") || at_ident("resource"))
          fail_at(b, "found template slot ?" + std::string(cur_.text) +
                         " in a condition; slots are only allowed in the scope");
        fail_at(b, "expected `?principal` or `?resource`");
      }
      case Tok::Ident:
        break;
      default:
        unexpected("expression");
    }
    // A view of the source text, not of cur_, so w can still be compared after advance().
    std::string_view w = cur_.text;
    if (w == "true" || w == "false") {
      advance();
      auto e = node(ExprKind::Bool, b);
      e->b = w == "true";
      return e;
    }
    // A lone variable, an entity UID (Path::"id") or a function call (Path(...)).
    if (w == "principal" || w == "action" || w == "resource" || w == "context") {
      Token save = cur_;
      advance();
      // Followed by `::` or `(`, the word is a name instead of a variable: `action::"x"` is an
      // entity of type action.
      if (!at(Tok::ColonColon) && !at(Tok::LParen)) {
        auto e = node(ExprKind::Var, b);
        e->var = w == "principal"  ? Var::Principal
                 : w == "action"   ? Var::Action
                 : w == "resource" ? Var::Resource
                                   : Var::Context;
        return e;
      }
      return path_primary(std::string(save.text), b);
    }
    if (is_reserved(w)) fail_at(b, "unexpected `" + std::string(w) + "`, expected expression");
    std::string first(w);
    advance();
    return path_primary(std::move(first), b);
  }

  // After the first name component: more `::`-separated components, then a
  // string (entity UID) or an argument list (function call).
  [[gnu::noinline]] ExprPtr path_primary(std::string path, std::uint32_t b) {
    for (;;) {
      if (at(Tok::ColonColon)) {
        advance();
        if (at(Tok::Str)) {
          Token s = cur_;
          advance();
          auto e = node(ExprKind::Entity, b);
          e->uid = std::make_shared<const EntityUID>(std::move(path), string_value(s, false));
          return e;
        }
        if (!at(Tok::Ident)) unexpected("identifier or string");
        check_name_part();
        path += "::";
        path += cur_.text;
        advance();
        continue;
      }
      if (at(Tok::LParen)) {
        std::uint32_t name_at = b;
        advance();
        std::vector<ExprPtr> args;
        expr_list(args, Tok::RParen);
        // Looked up after the arguments were parsed, so an error inside them is reported first. A
        // method's name is refused here, the reverse of the test in method().
        const ext::Function* f = ext::find(path);
        if (!f || f->method) fail_at(name_at, "`" + path + "` is not a valid function");
        return ext_call(f, b, std::move(path), std::move(args));
      }
      // A single part is reported at its start as an unknown name; after a longer path the error
      // points to where the string or `(` is missing.
      if (path.find("::") == std::string::npos) fail_at(b, "unknown variable or name `" + path + "`");
      fail_at(cur_.begin, "expected `::\"id\"` or `(` after the name `" + path + "`");
    }
  }

  // The text must outlive the Parser; names, keys and Policy::text are copied out of it.
  std::string_view src_;
  Lexer lex_;
  Token cur_;
  std::uint32_t prev_end_ = 0;
  int depth_ = 0;
};

}  // namespace

// A new Parser per call, so no position or depth carries over from one text to the next.
PolicySetAst parse_policy_set(std::string_view text) { return Parser(text).policy_set(); }

ExprPtr parse_expression(std::string_view text) { return Parser(text).whole_expression(); }

std::string parse_entity_type(std::string_view text) { return Parser(text).whole_type(); }

std::string EntityUID::to_string() const { return type + "::" + quote_string(id); }

}  // namespace cedar
