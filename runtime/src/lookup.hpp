// Lookups that take the interpreter's own shortcuts: a name's position in
// str-keyed dicts (instance dicts, module globals) and in objects' inline
// attribute values, and methods cached per type version, as its attribute
// caches do (see lookup.cpp).
#pragma once

#include <Python.h>

#include "vrt/lookup_state.hpp"

namespace vrt::detail {

// dict[key] (borrowed) for an interned str key, or null: missing (no error
// set) or failed (error set). `dict` must be a dict.
PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint) noexcept;

// obj's own attribute `key` (borrowed), read where it lives (the instance
// dict, or the inline values without making a dict), or null: not there or
// not readable this way (no error set) or failed (error set).
PyObject* instance_get(PyObject* obj, PyObject* key, Hint& hint) noexcept;

// Stores obj's own attribute `key` where it lives inline, when the class's
// shared instance keys hold the name; false (nothing done) when the instance
// dict or the generic path must set it.
bool instance_store(PyObject* obj, PyObject* key, Hint& hint, PyObject* value) noexcept;

// obj's instance dict (borrowed) if it has one already; never makes one.
PyObject* existing_dict(PyObject* obj) noexcept;

// The function to call with obj prepended for obj.<name>(...) (borrowed), or
// null when the generic lookup must decide. Never sets an error.
PyObject* cached_method(PyObject* obj, PyObject* name, MethodEntry* entries, unsigned int& next) noexcept;

}  // namespace vrt::detail
