// The three Cedar module functions.
#pragma once

#include "python/python.hpp"

namespace kestrel {

// These return a new reference, or null with a Python exception set.
PyObject* cedar_authorize(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cedar_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cedar_validate_with_schema(PyObject* module, PyObject* args, PyObject* kwargs);

// Without extern these would have internal linkage, the default for namespace-scope constants.
extern const char* const cedar_authorize_doc;
extern const char* const cedar_validate_doc;
extern const char* const cedar_validate_with_schema_doc;

}  // namespace kestrel
