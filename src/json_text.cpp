/*
 * Reads JSON in two ways. Boost.JSON's event parser drives ShapeHandler, which notes the root's
 * kind, its "type" and integer lengths while the parser checks syntax. The other scanners move an
 * index over the raw bytes and share skip_string, so brackets, spaces and digits inside a string
 * are not taken for structure. member() builds on skip_string, skip_value and key_is, and like
 * skip_value it relies on the text being valid to stay within bounds.
 */
#include "json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <cstring>

namespace kestrel::json_text {

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}
bool digit(char c) { return c >= '0' && c <= '9'; }

class LimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.json"; }
  std::string message(int) const override {
    return "integer has more than " + std::to_string(kMaxIntegerDigits) + " digits";
  }
};

// Whether some run of digits anywhere (strings included) is longer than the
// limit: the common text has none and needs no closer look.
bool long_digit_run(std::string_view s) {
  std::size_t run = 0;
  for (char c : s) {
    run = digit(c) ? run + 1 : 0;
    if (run > kMaxIntegerDigits) return true;
  }
  return false;
}
}  // namespace

boost::json::parse_options parse_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

boost::system::error_code integer_too_long() {
  // Static because an error_code keeps a pointer to its category. The value 1 is non-zero, so the
  // code tests as a failure.
  static const LimitCategory category;
  return {1, category};
}

boost::system::error_code check_integers(std::string_view s) {
  // Digits inside strings can trip this filter too; that costs the closer scan below but refuses
  // nothing.
  if (!long_digit_run(s)) return {};
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    if (c != '-' && !digit(c)) {
      ++i;
      continue;
    }
    // A number token: only one without fraction or exponent is an integer.
    if (c == '-') ++i;
    std::size_t first = i;
    while (i < s.size() && digit(s[i])) ++i;
    // The minus sign is not counted: 4300 digits pass with or without it, 4301 do not.
    std::size_t digits = i - first;
    bool integer = i >= s.size() || (s[i] != '.' && s[i] != 'e' && s[i] != 'E');
    // Consumes the fraction and exponent as well; otherwise the 10 of 1.5e10 would be taken for an
    // integer of its own.
    while (i < s.size() && (digit(s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+' || s[i] == '-'))
      ++i;
    if (integer && digits > kMaxIntegerDigits) return integer_too_long();
  }
  return {};
}

namespace {

namespace json = boost::json;
using boost::system::error_code;

// Follows depth and the root's "type" member, and counts the digits of every
// integer as the reader passes it.
class ShapeHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit ShapeHandler(Shape& out) : out_(out) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (depth_ == 0) out_.object = true;
    // Must run before depth_ rises: the new object is itself a value of the enclosing level, and
    // at depth 2 root_member() would no longer hold, leaving an earlier "type" in place.
    other_value();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    other_value();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (root_member()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (root_member()) {
      text_.append(s.data(), s.size());
      at_type_ = text_ == "type";
      text_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (at_type_ && root_member()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    if (at_type_ && root_member()) {
      text_.append(s.data(), s.size());
      // A later "type" string replaces an earlier one. The clear() after the move leaves text_
      // empty for the next key, which shares the buffer.
      out_.type = std::move(text_);
      text_.clear();
      at_type_ = false;
    }
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    count(s);
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, error_code& ec) { return number_end(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, error_code& ec) { return number_end(s, ec); }
  bool on_double(double, json::string_view s, error_code& ec) { return number_end(s, ec); }
  bool on_bool(bool, error_code&) {
    other_value();
    return true;
  }
  bool on_null(error_code&) {
    other_value();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // The object flag is needed because elements of a root array are at depth 1 as well.
  bool root_member() const { return depth_ == 1 && out_.object; }

  // A value that is not a string: a "type" member holding it has no type.
  void other_value() {
    // Drops the string of an earlier duplicate: {"type":"a","type":1} ends with no type.
    if (at_type_ && root_member()) out_.type.reset();
    at_type_ = false;
  }

  // Adds up over the pieces of one number, so digits_ and integer_ must last until number_end. A
  // '.' or exponent exempts the whole number from the limit.
  void count(json::string_view s) {
    for (char c : s) {
      if (c == '.' || c == 'e' || c == 'E') integer_ = false;
      if (integer_ && digit(c)) ++digits_;
    }
  }

  bool number_end(json::string_view s, error_code& ec) {
    count(s);
    bool too_long = integer_ && digits_ > kMaxIntegerDigits;
    // Reset before the verdict is acted on, so the next number starts from zero.
    digits_ = 0;
    integer_ = true;
    if (too_long) {
      ec = integer_too_long();
      return false;
    }
    other_value();
    return true;
  }

  Shape& out_;
  std::size_t depth_ = 0;
  bool at_type_ = false;
  std::string text_;
  std::size_t digits_ = 0;
  bool integer_ = true;
};

}  // namespace

Shape read_shape(std::string_view text) {
  Shape shape;
  json::basic_parser<ShapeHandler> parser(parse_options(), shape);
  std::size_t n = parser.write_some(false, text.data(), text.size(), shape.ec);
  // The parser stops after one complete document, so unread text means something follows it.
  if (!shape.ec && n != text.size()) shape.ec = json::error::extra_data;
  if (shape.ec) {
    // Events before the error may have filled these already; a failed read reports neither.
    shape.object = false;
    shape.type.reset();
  }
  return shape;
}

void compact_in_place(std::string& s) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      std::size_t end = skip_string(s, i);
      // Source and target may overlap, hence memmove. out never passes i, so unread bytes are not
      // overwritten.
      if (out != i) std::memmove(s.data() + out, s.data() + i, end - i);
      out += end - i;
      i = end;
    } else {
      if (!space(s[i])) s[out++] = s[i];
      ++i;
    }
  }
  s.resize(out);
}

std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i;;) {
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    // An unterminated string runs to the end of the text, which also ends the callers' loops.
    if (!hit) return s.size();
    std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // The quote ends the string unless an odd run of backslashes escapes it.
    std::size_t run = quote;
    while (run > i && s[run - 1] == '\\') --run;
    // In "a\\" the run is 2, an escaped backslash, and the quote closes; in "a\" it is 1 and the
    // search goes on.
    if ((quote - run) % 2 == 0) return quote + 1;
    i = quote + 1;
  }
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  // One counter serves both bracket kinds, since valid text pairs them. For {"a":[1]} it goes 1,
  // 2, 1, 0 and the result is 9.
  std::size_t depth = 0;
  for (;;) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
}

std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      std::size_t end = skip_string(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else {
      if (!space(s[i])) out += s[i];
      ++i;
    }
  }
  return out;
}

bool key_is(std::string_view raw_key, std::string_view name) {
  // Names holding a backslash or quote skip this shortcut: the raw key "\n" has the same bytes as
  // a name of backslash and n, but means a newline.
  if (raw_key.size() == name.size() + 2 && raw_key.substr(1, name.size()) == name &&
      name.find_first_of("\\\"") == std::string_view::npos)
    return true;
  // Without escapes the raw bytes are the key, so the failed comparison above is final.
  if (raw_key.find('\\') == std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw_key, ec);
  return !ec && v.is_string() && v.get_string() == name;
}

std::optional<std::string_view> member(std::string_view s, std::string_view name) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skip_space(s, i + 1);
  if (s[i] == '}') return std::nullopt;
  for (;;) {
    std::size_t key = i;
    i = skip_string(s, i);
    std::string_view raw_key = s.substr(key, i - key);
    i = skip_space(s, skip_space(s, i) + 1);  // past ':'
    std::size_t value = i;
    i = skip_value(s, i);
    // Keeps scanning after a match so that the last duplicate wins. The result is a view into s
    // and lives no longer than that text.
    if (key_is(raw_key, name)) found = s.substr(value, i - value);
    i = skip_space(s, i);
    if (s[i] == '}') return found;
    i = skip_space(s, i + 1);  // past ','
  }
}

}  // namespace kestrel::json_text
