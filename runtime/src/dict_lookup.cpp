// Position-hinted lookups of interned names in str-keyed dicts (instance
// dicts, module globals), the same check the interpreter's own attribute
// caches make. Where the dict layout is known it is read directly; elsewhere
// PyDict_Next tries the remembered position.
#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000  // 3.11: its headers build as C++
#define VRT_DICT_LAYOUT 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <internal/pycore_dict.h>
#endif

#include "dict_lookup.hpp"

namespace vrt::detail {

#ifdef VRT_DICT_LAYOUT

PyObject* dict_at(PyObject* dict, PyObject* key, Py_ssize_t position) noexcept {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  PyDictKeysObject* keys = mp->ma_keys;
  if (!DK_IS_UNICODE(keys) || position >= keys->dk_nentries) return nullptr;
  PyDictUnicodeEntry* entry = DK_UNICODE_ENTRIES(keys) + position;
  if (entry->me_key != key) return nullptr;
  return mp->ma_values != nullptr ? mp->ma_values->values[position] : entry->me_value;
}

Py_ssize_t dict_position(PyObject* dict, PyObject* key) noexcept {
  PyDictKeysObject* keys = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
  if (!DK_IS_UNICODE(keys)) return -1;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
    if (entries[i].me_key == key) return i;
  }
  return -1;
}

#else

PyObject* dict_at(PyObject* dict, PyObject* key, Py_ssize_t position) noexcept {
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  if (PyDict_Next(dict, &position, &k, &v) && k == key) return v;
  return nullptr;
}

Py_ssize_t dict_position(PyObject* dict, PyObject* key) noexcept {
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (k == key) return pos - 1;
  }
  return -1;
}

#endif

}  // namespace vrt::detail
