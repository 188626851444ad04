// JSON text to Python values, as json.loads makes them.
#pragma once

#include "python/ref.hpp"

#include <string_view>

namespace kestrel::py {

// json.loads(text) without its Python frames where the text allows it:
// every document the drivers take (strict JSON within the library's limits
// of json_text.hpp) is built directly from the UTF-8 text, without
// recursion limit or digit limit of the interpreter; everything else (any
// error, NaN and Infinity, past those limits) goes to loads, the json.loads
// callable, so values and error texts are always its own. A new reference,
// or null with the exception set. GIL held.
PyObject* json_loads(std::string_view text, PyObject* loads);

}  // namespace kestrel::py
