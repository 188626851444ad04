// Argument binding and conversion for methods called with (args, kwargs).
// Every conversion failure sets the host exception and yields nullopt; the
// TypeError text begins "argument '<name>'".
#pragma once

#include "python/ref.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::py {

// Binds positional and keyword arguments to the named parameters, all
// required. out[i] is a borrowed reference. False with TypeError set on a
// missing, surplus or unknown argument.
bool bind_args(const char* func, PyObject* args, PyObject* kwargs, const char* const* names, std::size_t count,
               PyObject** out);

template <std::size_t N>
bool bind_args(const char* func, PyObject* args, PyObject* kwargs, const std::array<const char*, N>& names,
               std::array<PyObject*, N>& out) {
  return bind_args(func, args, kwargs, names.data(), N, out.data());
}

std::optional<std::string> arg_str(PyObject* o, const char* name);
// None gives an engaged optional holding nullopt.
std::optional<std::optional<std::string>> arg_opt_str(PyObject* o, const char* name);
// An integer (anything usable as an index) in 0..65535; OverflowError outside.
std::optional<std::uint16_t> arg_port(PyObject* o, const char* name);
// A sequence of str (a single str is refused).
std::optional<std::vector<std::string>> arg_str_seq(PyObject* o, const char* name);

// The text of a str object; nullopt with the exception set when it is not
// valid text.
std::optional<std::string> str_value(PyObject* o);

}  // namespace kestrel::py
