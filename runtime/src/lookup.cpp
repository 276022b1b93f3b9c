// The interpreter's own attribute shortcuts, for native code: position-hinted
// lookups of interned names in str-keyed dicts (instance dicts, module
// globals) and inline attribute values, and methods remembered per type
// version. Where the object layout is known (3.11) it is read directly;
// elsewhere the public API does what it can and the generic lookup does the
// rest.
#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000  // 3.11: its headers build as C++
#define VRT_DICT_LAYOUT 1
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <internal/pycore_dict.h>
#endif

#include <cstdint>
#include <cstring>

#include "lookup.hpp"

namespace vrt::detail {

#ifdef VRT_DICT_LAYOUT

namespace {

// 3.11's pre-header of objects with a managed dict: [values, dict, GC links].
PyDictValues* inline_values(PyObject* obj) noexcept { return *(reinterpret_cast<PyDictValues**>(obj) - 4); }
PyObject* managed_dict(PyObject* obj) noexcept { return *(reinterpret_cast<PyObject**>(obj) - 3); }
PyDictKeysObject* shared_keys(PyTypeObject* tp) noexcept {
  return reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
}

template <class T>
Py_ssize_t read_index(const char* indices, std::size_t i) noexcept {
  T v;
  std::memcpy(&v, indices + i * sizeof(T), sizeof(T));
  return static_cast<Py_ssize_t>(v);
}

Py_ssize_t index_at(PyDictKeysObject* keys, std::size_t i) noexcept {
  const int log2 = DK_LOG_SIZE(keys);
  if (log2 < 8) return read_index<std::int8_t>(keys->dk_indices, i);
  if (log2 < 16) return read_index<std::int16_t>(keys->dk_indices, i);
  if (log2 < 32) return read_index<std::int32_t>(keys->dk_indices, i);
  return read_index<std::int64_t>(keys->dk_indices, i);
}

// The entry index of `key` (an exact str) among str-only keys, or -1: the
// dict's own probe sequence.
Py_ssize_t unicode_index(PyDictKeysObject* keys, PyObject* key) noexcept {
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
  if (hash == -1) hash = PyObject_Hash(key);  // cannot fail for a str
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  const std::size_t mask = static_cast<std::size_t>(DK_SIZE(keys)) - 1;
  std::size_t perturb = static_cast<std::size_t>(hash);
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  for (;;) {
    const Py_ssize_t ix = index_at(keys, i);
    if (ix == DKIX_EMPTY) return -1;
    if (ix >= 0) {
      PyObject* k = entries[ix].me_key;
      if (k == key) return ix;
      if (reinterpret_cast<PyASCIIObject*>(k)->hash == hash && _PyUnicode_EQ(k, key)) return ix;
    }
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
}

// The entry index of `key` in str-only keys, trying the hinted one first.
Py_ssize_t hinted_index(PyDictKeysObject* keys, PyObject* key, Hint& hint) noexcept {
  if (hint.position < keys->dk_nentries && DK_UNICODE_ENTRIES(keys)[hint.position].me_key == key) {
    return hint.position;
  }
  const Py_ssize_t ix = unicode_index(keys, key);
  if (ix >= 0) hint.position = ix;
  return ix;
}

// Whether any instance attribute named `name` may live in `keys`.
bool keys_may_hold(PyDictKeysObject* keys, PyObject* name) noexcept {
  return !DK_IS_UNICODE(keys) || unicode_index(keys, name) >= 0;
}

// Whether `dict` may hold `name`; unknown shapes count as holding it.
bool dict_may_hold(PyObject* dict, PyObject* name) noexcept {
  return keys_may_hold(reinterpret_cast<PyDictObject*>(dict)->ma_keys, name);
}

// No instance attribute of `obj` hides the type's method.
bool not_shadowed(PyObject* obj, PyTypeObject* tp, PyObject* name, MethodEntry& e) noexcept {
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (inline_values(obj) != nullptr) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (keys == nullptr) return false;
      if (e.keys != keys || e.keys_entries != keys->dk_nentries) {  // shared keys only ever grow
        e.keys_hold = keys_may_hold(keys, name);
        e.keys = keys;
        e.keys_entries = keys->dk_nentries;
      }
      return !e.keys_hold;
    }
  }
  PyObject* dict = existing_dict(obj);
  return dict == nullptr || !dict_may_hold(dict, name);
}

}  // namespace

PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint) noexcept {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  PyDictKeysObject* keys = mp->ma_keys;
  if (!DK_IS_UNICODE(keys)) return PyDict_GetItemWithError(dict, key);
  const Py_ssize_t ix = hinted_index(keys, key, hint);
  if (ix < 0) return nullptr;
  return mp->ma_values != nullptr ? mp->ma_values->values[ix] : DK_UNICODE_ENTRIES(keys)[ix].me_value;
}

PyObject* instance_get(PyObject* obj, PyObject* key, Hint& hint) noexcept {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (PyDictValues* values = inline_values(obj)) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (keys == nullptr) return nullptr;
      const Py_ssize_t ix = hinted_index(keys, key, hint);
      return ix >= 0 ? values->values[ix] : nullptr;
    }
  }
  PyObject* dict = existing_dict(obj);
  return dict != nullptr ? dict_get(dict, key, hint) : nullptr;
}

bool instance_store(PyObject* obj, PyObject* key, Hint& hint, PyObject* value) noexcept {
  PyTypeObject* tp = Py_TYPE(obj);
  if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
  PyDictValues* values = inline_values(obj);
  PyDictKeysObject* keys = shared_keys(tp);
  if (values == nullptr || keys == nullptr) return false;
  const Py_ssize_t ix = hinted_index(keys, key, hint);
  if (ix < 0) return false;  // a name new to the class: the generic path adds it
  PyObject* old = values->values[ix];
  values->values[ix] = Py_NewRef(value);
  if (old == nullptr) {
    _PyDictValues_AddToInsertionOrder(values, ix);  // as the interpreter's own store does
  } else {
    Py_DECREF(old);
  }
  return true;
}

PyObject* existing_dict(PyObject* obj) noexcept {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) return inline_values(obj) != nullptr ? nullptr : managed_dict(obj);
  if (tp->tp_dictoffset == 0) return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot != nullptr ? *slot : nullptr;
}

#else

namespace {

#ifdef Py_TPFLAGS_MANAGED_DICT
constexpr unsigned long kManagedDict = Py_TPFLAGS_MANAGED_DICT;
#else
constexpr unsigned long kManagedDict = 0;
#endif

// Without the layout, only an object that has no instance dict is known not
// to hide the method.
bool not_shadowed(PyObject* obj, PyTypeObject* tp, PyObject*, MethodEntry&) noexcept {
  return !(tp->tp_flags & kManagedDict) && existing_dict(obj) == nullptr;
}

}  // namespace

PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint) noexcept {
  Py_ssize_t pos = hint.position;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  if (PyDict_Next(dict, &pos, &k, &v) && k == key) return v;
  v = PyDict_GetItemWithError(dict, key);
  // Relearn now and then only: dicts of different layouts may alternate.
  if (v != nullptr && (hint.misses++ & 15) == 0) {
    pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (k == key) {
        hint.position = pos - 1;
        break;
      }
    }
  }
  return v;
}

PyObject* existing_dict(PyObject* obj) noexcept {
  PyTypeObject* tp = Py_TYPE(obj);
  if ((tp->tp_flags & kManagedDict) || tp->tp_dictoffset == 0) return nullptr;  // never make one
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot != nullptr ? *slot : nullptr;
}

PyObject* instance_get(PyObject* obj, PyObject* key, Hint& hint) noexcept {
  PyObject* dict = existing_dict(obj);
  return dict != nullptr ? dict_get(dict, key, hint) : nullptr;
}

bool instance_store(PyObject*, PyObject*, Hint&, PyObject*) noexcept { return false; }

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
