// Lookups that take the interpreter's own shortcuts: a name's position in
// str-keyed dicts (instance dicts, module globals) and methods cached per type
// version, as its attribute caches do (see lookup.cpp).
#pragma once

#include <Python.h>

#include "vrt/method_entry.hpp"

namespace vrt::detail {

// dict[key] (borrowed) when `key` itself sits at `position`, else null; no
// error is ever set. `dict` must be a dict.
PyObject* dict_at(PyObject* dict, PyObject* key, Py_ssize_t position) noexcept;

// The position dict_at finds `key` at, or -1.
Py_ssize_t dict_position(PyObject* dict, PyObject* key) noexcept;

// The function to call with obj prepended for obj.<name>(...) (borrowed), or
// null when the generic lookup must decide. Never sets an error.
PyObject* cached_method(PyObject* obj, PyObject* name, MethodEntry* entries, unsigned int& next) noexcept;

}  // namespace vrt::detail
