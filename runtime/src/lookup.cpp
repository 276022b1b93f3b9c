// The interpreter's own attribute shortcuts, for native code: position-hinted
// lookups of interned names in str-keyed dicts (instance dicts, module
// globals) and methods remembered per type version. Where the object layout
// is known (3.11) it is read directly; elsewhere the public API does what it
// can and the generic lookup does the rest.
#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000  // 3.11: its headers build as C++
#define VRT_DICT_LAYOUT 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <internal/pycore_dict.h>
#endif

#include "lookup.hpp"

namespace vrt::detail {

#ifdef VRT_DICT_LAYOUT

namespace {

// 3.11's pre-header of objects with a managed dict: [values, dict, GC links].
PyDictValues* inline_values(PyObject* obj) noexcept { return *(reinterpret_cast<PyDictValues**>(obj) - 4); }
PyObject* managed_dict(PyObject* obj) noexcept { return *(reinterpret_cast<PyObject**>(obj) - 3); }

// Whether any instance attribute named `name` may live in `keys`.
bool keys_may_hold(PyDictKeysObject* keys, PyObject* name) noexcept {
  if (!DK_IS_UNICODE(keys)) return true;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
    PyObject* k = entries[i].me_key;
    if (k == name || (k != nullptr && PyUnicode_Compare(k, name) == 0)) return true;
  }
  return false;
}

// Whether `dict` (str keys only) holds `name`; unknown shapes count as holding it.
bool dict_may_hold(PyObject* dict, PyObject* name) noexcept {
  if (!DK_IS_UNICODE(reinterpret_cast<PyDictObject*>(dict)->ma_keys)) return true;
  return PyDict_GetItemWithError(dict, name) != nullptr;  // str keys only: cannot fail
}

// No instance attribute of `obj` hides the type's method.
bool not_shadowed(PyObject* obj, PyTypeObject* tp, PyObject* name, MethodEntry& e) noexcept {
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (inline_values(obj) != nullptr) {
      PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
      if (keys == nullptr) return false;
      if (e.keys != keys || e.keys_entries != keys->dk_nentries) {  // shared keys only ever grow
        e.keys_hold = keys_may_hold(keys, name);
        e.keys = keys;
        e.keys_entries = keys->dk_nentries;
      }
      return !e.keys_hold;
    }
    PyObject* dict = managed_dict(obj);
    return dict == nullptr || !dict_may_hold(dict, name);
  }
  if (tp->tp_dictoffset == 0) return true;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot == nullptr || *slot == nullptr || !dict_may_hold(*slot, name);
}

}  // namespace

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

namespace {

bool not_shadowed(PyObject* obj, PyTypeObject* tp, PyObject*, MethodEntry&) noexcept {
#ifdef Py_TPFLAGS_MANAGED_DICT
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
  if (tp->tp_dictoffset == 0) return true;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot == nullptr || *slot == nullptr;
}

}  // namespace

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

PyObject* cached_method(PyObject* obj, PyObject* name, MethodEntry* entries, unsigned int& next) noexcept {
  PyTypeObject* tp = Py_TYPE(obj);
  if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
  for (int i = 0; i < kMethodEntries; ++i) {
    MethodEntry& e = entries[i];
    if (e.type == tp && e.version == tp->tp_version_tag) {
      return not_shadowed(obj, tp, name, e) ? e.function : nullptr;
    }
  }
  if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  PyObject* found = _PyType_Lookup(tp, name);  // borrowed; never sets an error
  if (found == nullptr || !PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
      !(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
    return nullptr;
  }
  MethodEntry& e = entries[next++ % kMethodEntries];
  e = MethodEntry{tp, tp->tp_version_tag, found};
  return not_shadowed(obj, tp, name, e) ? found : nullptr;
}

}  // namespace vrt::detail
