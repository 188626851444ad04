// The one include of the CPython headers: the stable ABI, 3.11 and later.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
