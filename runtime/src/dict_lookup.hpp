// Position-hinted dict lookups (see dict_lookup.cpp).
#pragma once

#include <Python.h>

namespace vrt::detail {

// dict[key] (borrowed) when `key` itself sits at `position`, else null; no
// error is ever set. `dict` must be a dict.
PyObject* dict_at(PyObject* dict, PyObject* key, Py_ssize_t position) noexcept;

// The position dict_at finds `key` at, or -1.
Py_ssize_t dict_position(PyObject* dict, PyObject* key) noexcept;

}  // namespace vrt::detail
