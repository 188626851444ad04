#include "json_text.hpp"

#include <boost/json/parse.hpp>

namespace kestrel::json_text {

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}
}  // namespace

std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i + 1;
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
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
  if (raw_key.size() == name.size() + 2 && raw_key.substr(1, name.size()) == name &&
      name.find_first_of("\\\"") == std::string_view::npos)
    return true;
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
    if (key_is(raw_key, name)) found = s.substr(value, i - value);
    i = skip_space(s, i);
    if (s[i] == '}') return found;
    i = skip_space(s, i + 1);  // past ','
  }
}

}  // namespace kestrel::json_text
