// One remembered method of a type (used by Name::call_method).
#pragma once

#include <Python.h>

namespace vrt::detail {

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
