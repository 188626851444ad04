// JSON helpers for the fuzzers' invariants: reading back what a target wrote
// and comparing it with what came in.
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_json {

namespace json = boost::json;

// The number tokens of JSON text, as written.
inline std::vector<std::string_view> numbers(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t b = i;
      while (i < s.size() && std::strchr("+-.eE0123456789", s[i])) ++i;
      out.push_back(s.substr(b, i - b));
    } else {
      ++i;
    }
  }
  return out;
}

// Whether valid JSON text holds an integer (a number token without fraction
// or exponent) of more digits than the hand-off to Python takes.
inline bool long_integer(std::string_view s) {
  for (std::string_view n : numbers(s)) {
    if (n.find_first_of(".eE") != std::string_view::npos) continue;
    if (n.size() - (n.front() == '-') > 4300) return true;
  }
  return false;
}

// What every driver takes in: JSON nested at most 4096 deep, without
// integers longer than long_integer allows.
inline json::value parse_deep(std::string_view text, boost::system::error_code& ec) {
  json::parse_options opts;
  opts.max_depth = 4096;
  json::value v = json::parse(text, ec, {}, opts);
  if (!ec && long_integer(text)) ec = json::error::exception;
  return v;
}

// No white space between tokens.
inline bool compact(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r') {
      return false;
    }
  }
  return true;
}

inline bool subsequence(const std::vector<std::string_view>& part, const std::vector<std::string_view>& whole) {
  std::size_t k = 0;
  for (auto w : whole)
    if (k < part.size() && part[k] == w) ++k;
  return k == part.size();
}

// Equal values, members in the same order. Boost.JSON's reading of a number
// depends on what follows it in the buffer, so doubles may differ in the last
// digits between two readings of the same text, and out-of-range exponents
// read as infinity or NaN ("0e400"); the number tokens are checked as text.
inline bool same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || !std::isfinite(x) || !std::isfinite(y) ||
           std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

// The string at the end of a path of object members, or null when a step is
// missing or not an object, or the end is not a string.
inline const json::string* string_at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* at = &v;
  for (auto key : path) {
    const json::object* o = at->if_object();
    if (!o) return nullptr;
    at = o->if_contains(key);
    if (!at) return nullptr;
  }
  return at->if_string();
}

inline bool is(const json::string* s, std::string_view text) { return s && std::string_view(*s) == text; }

}  // namespace fuzz_json
