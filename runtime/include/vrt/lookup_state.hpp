// What a Name remembers between lookups (used by the lookups in lookup.cpp).
#pragma once

#include <Python.h>

namespace vrt::detail {

// Where a key was last found in a str-keyed dict or an object's shared
// instance keys; objects built the same way keep it there.
struct Hint {
  Py_ssize_t position = 0;
  unsigned int misses = 0;
};

// The function `obj.name(...)` calls with obj prepended, valid while the type
// keeps its version; and whether the type's shared instance keys, as last
// checked, may hold the name (an instance attribute would hide the method).
struct MethodEntry {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  PyObject* function = nullptr;  // borrowed from the type
  const void* keys = nullptr;
  Py_ssize_t keys_entries = -1;
  bool keys_hold = false;
};

inline constexpr int kMethodEntries = 2;

}  // namespace vrt::detail
