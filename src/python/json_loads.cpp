#include "python/json_loads.hpp"

#include "json_text.hpp"
#include "utf8.hpp"

#include <charconv>

namespace kestrel::py {

namespace {

// Takes a document only where its value is exactly what json.loads makes;
// everything else is left to json.loads.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // A new reference, or null with no exception pending when json.loads has
  // to decide.
  PyObject* document() {
    skip_space();
    Ref v = Ref::steal(value(0));
    skip_space();
    if (!v || i_ != s_.size()) {
      PyErr_Clear();
      return nullptr;
    }
    return v.release();
  }

 private:
  // The drivers' own limit: everything they take is built here, whatever the
  // interpreter's recursion limit (json.loads obeys it).
  static constexpr std::size_t kMaxDepth = json_text::kMaxDepth;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // json.loads skips exactly these four.
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  PyObject* value(std::size_t depth) {
    if (i_ >= s_.size()) return nullptr;
    switch (s_[i_]) {
      case '{':
        return depth < kMaxDepth ? object(depth) : nullptr;
      case '[':
        return depth < kMaxDepth ? array(depth) : nullptr;
      case '"':
        return string();
      case 't':
        return literal("true", Py_True);
      case 'f':
        return literal("false", Py_False);
      case 'n':
        return literal("null", Py_None);
      default:
        return number();
    }
  }

  PyObject* literal(std::string_view word, PyObject* object) {
    if (s_.substr(i_, word.size()) != word) return nullptr;
    i_ += word.size();
    Py_INCREF(object);
    return object;
  }

  // Past the opening bracket: whether the container closes at once.
  bool opens_empty(char close) {
    ++i_;
    skip_space();
    if (!at(close)) return false;
    ++i_;
    return true;
  }

  // After a member or an item: 1 past the closing bracket, 0 past a comma,
  // -1 at anything else.
  int close_or_comma(char close) {
    skip_space();
    if (at(close)) {
      ++i_;
      return 1;
    }
    if (!at(',')) return -1;
    ++i_;
    skip_space();
    return 0;
  }

  PyObject* object(std::size_t depth) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || opens_empty('}')) return dict.release();
    for (;;) {
      if (!at('"')) return nullptr;
      Ref key = Ref::steal(string());
      if (!key) return nullptr;
      skip_space();
      if (!at(':')) return nullptr;
      ++i_;
      skip_space();
      Ref member = Ref::steal(value(depth + 1));
      // A repeated name keeps its first place and takes the last value.
      if (!member || PyDict_SetItem(dict.get(), key.get(), member.get()) < 0) return nullptr;
      if (int next = close_or_comma('}'); next != 0) return next > 0 ? dict.release() : nullptr;
    }
  }

  PyObject* array(std::size_t depth) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list || opens_empty(']')) return list.release();
    for (;;) {
      Ref item = Ref::steal(value(depth + 1));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      if (int next = close_or_comma(']'); next != 0) return next > 0 ? list.release() : nullptr;
    }
  }

  PyObject* number() {
    std::size_t start = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digit_at(i_)) {
      while (digit_at(i_)) ++i_;
    } else {
      return nullptr;
    }
    bool integer = true;
    if (at('.') && digit_at(i_ + 1)) {
      i_ += 2;
      while (digit_at(i_)) ++i_;
      integer = false;
    }
    if (at('e') || at('E')) {
      std::size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (digit_at(k)) {
        i_ = k;
        while (digit_at(i_)) ++i_;
        integer = false;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!integer) {
      // Correctly rounded, as float() is.
      double d = 0;
      auto [end, ec] = std::from_chars(first, last, d);
      if (ec == std::errc() && end == last) return PyFloat_FromDouble(d);
      // Out of range: float() of the text, as json.loads does (inf, or 0.0).
      Ref text = Ref::steal(to_str(std::string_view(first, static_cast<std::size_t>(last - first))));
      return text ? PyFloat_FromString(text.get()) : nullptr;
    }
    if (i_ - start <= 18) {
      long long n = 0;
      auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last) return nullptr;
      return PyLong_FromLongLong(n);
    }
    return big_integer(std::string_view(first, static_cast<std::size_t>(last - first)));
  }

  // Eighteen digits at a time, so the interpreter's own digit limit (which a
  // host may set lower than the drivers') never refuses what they took;
  // longer than their limit is left to json.loads.
  static PyObject* big_integer(std::string_view text) {
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.size() > json_text::kMaxIntegerDigits) return nullptr;
    auto chunk = [](std::string_view digits) {
      long long v = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
      return PyLong_FromLongLong(v);
    };
    std::size_t head = (text.size() - 1) % 18 + 1;
    Ref n = Ref::steal(chunk(text.substr(0, head)));
    Ref base = Ref::steal(PyLong_FromLongLong(1000000000000000000LL));
    for (std::size_t at = head; n && base && at < text.size(); at += 18) {
      Ref shifted = Ref::steal(PyNumber_Multiply(n.get(), base.get()));
      Ref low = Ref::steal(chunk(text.substr(at, 18)));
      n = shifted && low ? Ref::steal(PyNumber_Add(shifted.get(), low.get())) : Ref();
    }
    if (!n || !negative) return n.release();
    return PyNumber_Negative(n.get());
  }

  // Four hex digits at s_[k]; -1 when they are not.
  long hex4(std::size_t k) const {
    if (k + 4 > s_.size()) return -1;
    long c = 0;
    for (std::size_t j = k; j < k + 4; ++j) {
      char h = s_[j];
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      c = c * 16 + d;
    }
    return c;
  }

  PyObject* string() {
    std::size_t start = ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\') break;
      if (c < 0x20) return nullptr;  // control characters must be escaped
      ++i_;
    }
    if (at('"')) {
      // No escapes: the text itself, checked by the strict decoder.
      std::string_view raw = s_.substr(start, i_ - start);
      ++i_;
      return PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
    }
    std::string out(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return nullptr;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return nullptr;
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long cp = hex4(i_);
          if (cp < 0) return nullptr;
          i_ += 4;
          // A high surrogate joins a low one that follows at once. One left
          // alone is kept as it is by json.loads, which is asked for it.
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
            long low = hex4(i_ + 2);
            if (low < 0) return nullptr;
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i_ += 6;
            }
          }
          if (cp >= 0xd800 && cp <= 0xdfff) return nullptr;
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return nullptr;
      }
    }
    if (!at('"')) return nullptr;
    ++i_;
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

PyObject* json_loads(std::string_view text, PyObject* loads) {
  if (PyObject* v = JsonReader(text).document()) return v;
  Ref str = Ref::steal(to_str(text));
  if (!str) return nullptr;
  return PyObject_CallFunctionObjArgs(loads, str.get(), nullptr);
}

}  // namespace kestrel::py
