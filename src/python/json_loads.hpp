// JSON text to Python values, as json.loads makes them.
#pragma once

#include "python/ref.hpp"

#include <string_view>

namespace kestrel::py {

// json.loads(text) without its Python frames where the text allows it: the
// common documents are built directly from the UTF-8 text, and everything
// else (any error, NaN and Infinity, numbers out of double range, deep
// nesting) goes to loads, the json.loads callable, so values and error texts
// are always its own. A new reference, or null with the exception set. GIL
// held.
PyObject* json_loads(std::string_view text, PyObject* loads);

}  // namespace kestrel::py
