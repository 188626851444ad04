/*
 * Turns the arguments of a call from Python into C++ values. bind_args first lays the positional
 * tuple and the keyword dict out in parameter order, and the arg_ converters then check and copy
 * those object pointers one by one. Errors travel as the interpreter's pending exception beside a
 * false or empty result, so all of this needs the GIL.
 */
#include "python/args.hpp"

#include <string>

namespace kestrel::py {

namespace {

// Used for the wording of error messages, so a failed name lookup is cleared and a generic word
// stands in.
std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return str_value(name.get()).value_or("object");
}

void type_error(const char* name, const std::string& detail) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, detail.c_str());
}

}  // namespace

std::optional<std::string> str_value(PyObject* o) {
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to the str object, hence the copy. Passing the length keeps embedded
  // NUL characters; a lone surrogate cannot be encoded and gives a null pointer.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<size_t>(n));
}

bool bind_args(const char* func, PyObject* args, PyObject* kwargs, const char* const* names, std::size_t count,
               PyObject** out) {
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos > static_cast<Py_ssize_t>(count)) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", func, count, npos);
    return false;
  }
  // Every slot is written before keywords are read, because nullptr marks a parameter as unfilled
  // in both later checks. With three names and two positional values, a keyword for the second
  // name is a duplicate, while one for the third fills its slot.
  for (std::size_t i = 0; i < count; ++i)
    out[i] = i < static_cast<std::size_t>(npos) ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto k = PyUnicode_Check(key) ? str_value(key) : std::nullopt;
      if (!k) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
        return false;
      }
      std::size_t i = 0;
      while (i < count && *k != names[i]) ++i;
      if (i == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, k->c_str());
        return false;
      }
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names[i]);
        return false;
      }
      out[i] = value;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", func, names[i], i + 1);
      return false;
    }
  }
  return true;
}

std::optional<std::string> arg_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    type_error(name, "expected str, got " + type_name(o));
    return std::nullopt;
  }
  auto s = str_value(o);
  if (!s) {
    std::string why = take_error_text();
    type_error(name, why);
  }
  return s;
}

std::optional<std::optional<std::string>> arg_opt_str(PyObject* o, const char* name) {
  // The inner type is spelled out because a bare std::nullopt would read as a failed conversion.
  if (o == Py_None) return std::optional<std::string>{};
  auto s = arg_str(o, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

std::optional<std::uint16_t> arg_port(PyObject* o, const char* name) {
  // Accepts int, bool and objects with __index__, but refuses floats and strings, so 80.0 is an
  // error.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    PyErr_Clear();
    type_error(name, "expected int, got " + type_name(o));
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legitimate value, so only a pending exception makes it a failure; a plain -1
  // falls through to the range check.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || v < 0 || v > 65535) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': port must be between 0 and 65535", name);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::vector<std::string>> arg_str_seq(PyObject* o, const char* name) {
  // A str is itself a sequence: "abc" would otherwise pass as three one-letter items.
  if (PyUnicode_Check(o)) {
    type_error(name, "expected a sequence of str, got a single str");
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    type_error(name, "expected a sequence of str, got " + type_name(o));
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Size(o);
  // Must precede the cast below, where -1 would become a huge size.
  if (n < 0) {
    std::string why = take_error_text();
    type_error(name, why);
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      std::string why = take_error_text();
      type_error(name, why);
      return std::nullopt;
    }
    if (!PyUnicode_Check(item.get())) {
      type_error(name, "item " + std::to_string(i) + " is " + type_name(item.get()) + ", expected str");
      return std::nullopt;
    }
    auto s = str_value(item.get());
    if (!s) {
      std::string why = take_error_text();
      type_error(name, why);
      return std::nullopt;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace kestrel::py
