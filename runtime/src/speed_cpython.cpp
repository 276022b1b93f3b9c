// The speed layer on the interpreter's own object layout, read through its own
// accessors (its internal headers), on the versions it was checked on:
// 3.10 (instance dicts only), 3.11, 3.12 and 3.13 (inline instance values).
// Position-hinted lookups of interned names in str-keyed dicts and inline
// values, in-place stores, methods remembered per type version with the
// interpreter's instance-attribute shadow check, and a coroutine's result
// handed back in a StopIteration made without a call of its type.
#include <pyconfig.h>
#undef HAVE_STD_ATOMIC  // 3.12's internal atomics use C11 <stdatomic.h>; the compiler builtins serve C++
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000
#define VRT_INLINE_VALUES 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>
#pragma GCC diagnostic pop
#endif

#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
#error "speed_cpython.cpp is checked on CPython 3.10 to 3.13 with the GIL; build the generic speed layer"
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "speed.hpp"

namespace vrt::speed {

struct FunctionCache {
  Hint kwdefaults[kFunctionHints];
};

namespace {

PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint);

// Whether the type's version tag currently stands for its contents: 3.13
// clears the tag itself (0) where earlier versions clear a flag.
bool version_valid(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
  return tp->tp_version_tag != 0;
#else
  return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

detail::NameCache* cache_of(Cache& cache) {
  if (cache == nullptr) cache = new (std::nothrow) detail::NameCache();
  return cache;
}

// The type's generic attribute access finds `name` in the instance first: no
// data descriptor of this name on the type (remembered per type version).
bool instance_first(PyTypeObject* type, PyObject* name, detail::NameCache& c) {
  if (type == c.plain_type && version_valid(type) && type->tp_version_tag == c.plain_version) return true;
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
      type->tp_dictoffset == 0) {
    return false;
  }
  PyObject* found = _PyType_Lookup(type, name);  // borrowed; gives the type a version tag
  if (!version_valid(type)) return false;
  if (found != nullptr && Py_TYPE(found)->tp_descr_set != nullptr) return false;
  c.plain_type = type;
  c.plain_version = type->tp_version_tag;
  return true;
}

#ifdef VRT_INLINE_VALUES

// ---- the object layout, through the interpreter's accessors ----

PyDictKeysObject* shared_keys(PyTypeObject* tp) { return reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys; }

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: values after the object, valid until a dict of their own replaces them.
PyDictValues* inline_values(PyObject* obj, PyTypeObject* tp) {
  if (!(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
  PyDictValues* v = _PyObject_InlineValues(obj);
  return v->valid ? v : nullptr;
}
PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject*>(_PyObject_GetManagedDict(obj)); }
bool str_equal(PyObject* a, PyObject* b) { return PyUnicode_Compare(a, b) == 0; }
#elif PY_VERSION_HEX >= 0x030C0000
// 3.12: one slot holds either the values or the dict.
PyDictValues* inline_values(PyObject* obj, PyTypeObject*) {
  PyDictOrValues dorv = *_PyObject_DictOrValuesPointer(obj);
  return _PyDictOrValues_IsValues(dorv) ? _PyDictOrValues_GetValues(dorv) : nullptr;
}
PyObject* managed_dict(PyObject* obj) {
  PyDictOrValues dorv = *_PyObject_DictOrValuesPointer(obj);
  return _PyDictOrValues_IsValues(dorv) ? nullptr : _PyDictOrValues_GetDict(dorv);
}
bool str_equal(PyObject* a, PyObject* b) { return _PyUnicode_EQ(a, b) != 0; }
#else
// 3.11: the values and the dict have a slot each.
PyDictValues* inline_values(PyObject* obj, PyTypeObject*) { return *_PyObject_ValuesPointer(obj); }
PyObject* managed_dict(PyObject* obj) { return *_PyObject_ManagedDictPointer(obj); }
bool str_equal(PyObject* a, PyObject* b) { return _PyUnicode_EQ(a, b) != 0; }
#endif

// obj's instance dict (borrowed) if it has one already; never makes one.
PyObject* existing_dict(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) return managed_dict(obj);
  if (tp->tp_dictoffset == 0) return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot != nullptr ? *slot : nullptr;
}

template <class T>
Py_ssize_t read_index(const char* indices, std::size_t i) {
  T v;
  std::memcpy(&v, indices + i * sizeof(T), sizeof(T));
  return static_cast<Py_ssize_t>(v);
}

Py_ssize_t index_at(PyDictKeysObject* keys, std::size_t i) {
  const int log2 = DK_LOG_SIZE(keys);
  if (log2 < 8) return read_index<std::int8_t>(keys->dk_indices, i);
  if (log2 < 16) return read_index<std::int16_t>(keys->dk_indices, i);
  if (log2 < 32) return read_index<std::int32_t>(keys->dk_indices, i);
  return read_index<std::int64_t>(keys->dk_indices, i);
}

// The entry index of `key` (an exact str) among str-only keys, or -1: the
// dict's own probe sequence.
Py_ssize_t unicode_index(PyDictKeysObject* keys, PyObject* key) {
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
      if (reinterpret_cast<PyASCIIObject*>(k)->hash == hash && str_equal(k, key)) return ix;
    }
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
}

// The entry index of `key` in str-only keys, trying the hinted one first.
Py_ssize_t hinted_index(PyDictKeysObject* keys, PyObject* key, Hint& hint) {
  if (hint.position < keys->dk_nentries && DK_UNICODE_ENTRIES(keys)[hint.position].me_key == key) {
    return hint.position;
  }
  const Py_ssize_t ix = unicode_index(keys, key);
  if (ix >= 0) hint.position = ix;
  return ix;
}

// Whether any instance attribute named `name` may live in `keys`.
bool keys_may_hold(PyDictKeysObject* keys, PyObject* name) {
  return !DK_IS_UNICODE(keys) || unicode_index(keys, name) >= 0;
}

bool dict_may_hold(PyObject* dict, PyObject* name) {
  return keys_may_hold(reinterpret_cast<PyDictObject*>(dict)->ma_keys, name);
}

// No instance attribute of `obj` hides the type's method.
bool not_shadowed(PyObject* obj, PyTypeObject* tp, PyObject* name, MethodEntry& e) {
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (inline_values(obj, tp) != nullptr) {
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

// obj's own attribute `key` (borrowed), read where it lives, or null: not
// there or not readable this way (no error set) or failed (error set).
PyObject* instance_get(PyObject* obj, PyObject* key, Hint& hint) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    if (PyDictValues* values = inline_values(obj, tp)) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (keys == nullptr) return nullptr;
      const Py_ssize_t ix = hinted_index(keys, key, hint);
      return ix >= 0 ? values->values[ix] : nullptr;
    }
  }
  PyObject* dict = existing_dict(obj);
  return dict != nullptr ? dict_get(dict, key, hint) : nullptr;
}

// Stores obj's own attribute `key` in its empty or filled inline slot when
// the class's shared keys hold the name and no dict shares the values; false
// (nothing done) when the dict or the generic path must set it.
bool instance_store(PyObject* obj, PyObject* key, Hint& hint, PyObject* value) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
  PyDictValues* values = inline_values(obj, tp);
  PyDictKeysObject* keys = shared_keys(tp);
  if (values == nullptr || keys == nullptr) return false;
#if PY_VERSION_HEX >= 0x030D0000
  if (managed_dict(obj) != nullptr) return false;  // a dict over the same values counts its entries
#endif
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

#else  // 3.10: instance dicts only

PyObject* existing_dict(PyObject* obj) {
  const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
  if (offset == 0) return nullptr;
  // a fixed offset as _PyObject_GetDictPtr reads it; from the end for variable-sized objects
  if (offset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot != nullptr ? *slot : nullptr;
}

bool not_shadowed(PyObject* obj, PyTypeObject*, PyObject* name, MethodEntry&) {
  PyObject* dict = existing_dict(obj);
  if (dict == nullptr) return true;
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return v == nullptr;
}

PyObject* instance_get(PyObject* obj, PyObject* key, Hint& hint) {
  PyObject* dict = existing_dict(obj);
  return dict != nullptr ? dict_get(dict, key, hint) : nullptr;
}

bool instance_store(PyObject*, PyObject*, Hint&, PyObject*) { return false; }

#endif

// The function to call with obj prepended for obj.<name>(...) (borrowed), or
// null when the generic lookup must decide. Never sets an error.
PyObject* cached_method(PyObject* obj, PyObject* name, detail::NameCache& c) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (!version_valid(tp)) return nullptr;
  for (MethodEntry& e : c.methods) {
    if (e.type == tp && e.version == tp->tp_version_tag) return not_shadowed(obj, tp, name, e) ? e.function : nullptr;
  }
  if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  PyObject* found = _PyType_Lookup(tp, name);  // borrowed; never sets an error
  if (found == nullptr || !PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) || !version_valid(tp)) {
    return nullptr;
  }
  MethodEntry& e = c.methods[c.next_method++ % kMethodEntries];
  e = MethodEntry{tp, tp->tp_version_tag, found};
  return not_shadowed(obj, tp, name, e) ? found : nullptr;
}

}  // namespace

#if PY_VERSION_HEX >= 0x030D0000
const char* layer() noexcept { return "cpython-3.13"; }
#elif PY_VERSION_HEX >= 0x030C0000
const char* layer() noexcept { return "cpython-3.12"; }
#elif PY_VERSION_HEX >= 0x030B0000
const char* layer() noexcept { return "cpython-3.11"; }
#else
const char* layer() noexcept { return "cpython-3.10"; }
#endif

namespace {

#ifdef VRT_INLINE_VALUES
PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint) {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  PyDictKeysObject* keys = mp->ma_keys;
  if (!DK_IS_UNICODE(keys)) return PyDict_GetItemWithError(dict, key);
  const Py_ssize_t ix = hinted_index(keys, key, hint);
  if (ix < 0) return nullptr;
  return mp->ma_values != nullptr ? mp->ma_values->values[ix] : DK_UNICODE_ENTRIES(keys)[ix].me_value;
}
#else
// 3.10 keeps its dict internals out of its headers (Objects/dict-common.h):
// the head of a keys object and its entries as the 3.10 series lays them out,
// checked once against dicts made for the purpose before they are relied on.
struct KeysHead {
  Py_ssize_t dk_refcnt;
  Py_ssize_t dk_size;
  void* dk_lookup;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  // the index table follows, then the entries
};
struct Entry {
  Py_hash_t me_hash;
  PyObject* me_key;
  PyObject* me_value;
};

const KeysHead* keys_of(PyObject* dict) {
  return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

const Entry* entries_of(const KeysHead* keys) {
  const Py_ssize_t size = keys->dk_size;
  const Py_ssize_t width = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffff ? 4 : 8;
  return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(keys + 1) + size * width);
}

// The entries a position may name: a split table's values are dense up to its
// used count (as PyDict_Next reads them).
Py_ssize_t positions(PyObject* dict, const KeysHead* keys) {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  return mp->ma_values != nullptr ? mp->ma_used : keys->dk_nentries;
}

PyObject* value_at(PyObject* dict, const Entry* entries, Py_ssize_t i) {
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  return mp->ma_values != nullptr ? mp->ma_values[i] : entries[i].me_value;
}

// Whether the mirrored layout is this interpreter's: dicts of 1- and 2-byte
// indices built here hold each key and value where it says. 1 or 0; -1 when
// an allocation failed (no error left set: asked again next time).
int layout_holds() {
  for (const int n : {3, 300}) {
    PyObject* dict = PyDict_New();
    int holds = dict != nullptr ? 1 : -1;
    for (int i = 0; holds == 1 && i < n; ++i) {
      PyObject* key = PyUnicode_FromFormat("k%d", i);
      PyObject* value = PyLong_FromLong(i);
      if (key == nullptr || value == nullptr || PyDict_SetItem(dict, key, value) != 0) {
        holds = -1;
      } else {
        const KeysHead* keys = keys_of(dict);
        const Entry* entries = entries_of(keys);
        holds = keys->dk_nentries == i + 1 && keys->dk_size > i && entries[i].me_key == key &&
                value_at(dict, entries, i) == value;
      }
      Py_XDECREF(key);
      Py_XDECREF(value);
    }
    Py_XDECREF(dict);
    if (holds != 1) {
      PyErr_Clear();
      return holds;
    }
  }
  return 1;
}

// layout_holds() once known; a plain flag (not a guarded static): the check
// allocates, and a collection it starts may run code that reads a dict here.
int layout_state = -1;

PyObject* dict_get(PyObject* dict, PyObject* key, Hint& hint) {
  if (layout_state < 0) layout_state = layout_holds();
  if (layout_state != 1) return PyDict_GetItemWithError(dict, key);
  const KeysHead* keys = keys_of(dict);
  const Entry* entries = entries_of(keys);
  const Py_ssize_t n = positions(dict, keys);
  if (hint.position < n && entries[hint.position].me_key == key) {
    if (PyObject* v = value_at(dict, entries, hint.position)) return v;
  }
  PyObject* v = PyDict_GetItemWithError(dict, key);
  // Relearn now and then only: dicts of different layouts may alternate. The
  // lookup may have run a key's __eq__, which may have changed the dict.
  if (v != nullptr && (hint.misses++ & 15) == 0) {
    keys = keys_of(dict);
    entries = entries_of(keys);
    for (Py_ssize_t i = 0, end = positions(dict, keys); i < end; ++i) {
      if (entries[i].me_key == key) {
        hint.position = i;
        break;
      }
    }
  }
  return v;
}
#endif

}  // namespace

PyObject* kwdefault(PyObject* kwdefaults, PyObject* key, std::size_t index, FunctionCache*& cache) {
  if (cache == nullptr) cache = new (std::nothrow) FunctionCache();
  if (cache == nullptr || index >= kFunctionHints) return PyDict_GetItemWithError(kwdefaults, key);
  return dict_get(kwdefaults, key, cache->kwdefaults[index]);
}

void release(FunctionCache* cache) noexcept { delete cache; }

PyObject* global(PyObject* globals, PyObject* name, Cache& cache) {
  detail::NameCache* c = cache_of(cache);
  if (c == nullptr) return PyDict_GetItemWithError(globals, name);
  return dict_get(globals, name, c->hint);
}

PyObject* getattr(PyObject* obj, PyObject* name, Cache& cache) {
  detail::NameCache* c = cache_of(cache);
  if (c != nullptr && instance_first(Py_TYPE(obj), name, *c)) {
    if (PyObject* value = instance_get(obj, name, c->hint)) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(obj, name);
}

int setattr(PyObject* obj, PyObject* name, Cache& cache, PyObject* value) {
  detail::NameCache* c = cache_of(cache);
  if (c != nullptr && instance_first(Py_TYPE(obj), name, *c)) {
    if (instance_store(obj, name, c->hint, value)) return 0;
    if (PyObject* dict = existing_dict(obj)) {
      Py_INCREF(dict);  // a __del__ of the old value may replace the instance dict
      const int r = PyDict_SetItem(dict, name, value);
      Py_DECREF(dict);
      return r;
    }
  }
  return PyObject_SetAttr(obj, name, value);
}

PyObject* call_method(PyObject* const* argv, std::size_t nargs, PyObject* kwnames, PyObject* name, Cache& cache) {
  detail::NameCache* c = cache_of(cache);
  if (c != nullptr) {
    if (PyObject* f = cached_method(argv[0], name, *c)) {
      Py_INCREF(f);  // the call may take the method off the type
      // Python functions and the runtime's own are entered directly: they
      // never break the result/error rule that PyObject_Vectorcall checks
      // callees for (and it costs a thread-state lookup on 3.12 on)
      PyObject* r = Py_IS_TYPE(f, &PyFunction_Type) || Py_IS_TYPE(f, &FunctionType)
                        ? PyVectorcall_Function(f)(f, argv, nargs, kwnames)
                        : PyObject_Vectorcall(f, argv, nargs, kwnames);
      Py_DECREF(f);
      return r;
    }
  }
  return PyObject_VectorcallMethod(name, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// ---- pools ----

namespace {

// Frames recycled through small per-size free lists.
constexpr std::size_t kBucket = 64;
constexpr std::size_t kBuckets = 32;  // frames up to 2 KiB are pooled
constexpr std::size_t kPerBucket = 64;

struct FrameCache {
  void* slots[kBuckets][kPerBucket];
  std::size_t count[kBuckets];
};
FrameCache frame_cache{};

// A few freed objects of one GC type, kept untracked for reuse.
struct FreeList {
  static constexpr int kSize = 16;
  PyObject* free[kSize];
  int count = 0;
};
FreeList free_lists[2];

// Set when the interpreter finalises: from then on nothing is kept for reuse.
bool pools_closed = false;

}  // namespace

void* frame_alloc(std::size_t size) {
  const std::size_t b = (size + kBucket - 1) / kBucket;
  if (b < kBuckets && frame_cache.count[b] > 0) return frame_cache.slots[b][--frame_cache.count[b]];
  void* p = std::malloc(b * kBucket);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void frame_free(void* p, std::size_t size) noexcept {
  const std::size_t b = (size + kBucket - 1) / kBucket;
  if (b < kBuckets && frame_cache.count[b] < kPerBucket && !pools_closed) {
    frame_cache.slots[b][frame_cache.count[b]++] = p;
    return;
  }
  std::free(p);
}

PyObject* take(Pool pool, PyTypeObject* type) noexcept {
  FreeList& l = free_lists[static_cast<int>(pool)];
  if (l.count == 0) return _PyObject_GC_New(type);
  PyObject* o = l.free[--l.count];
  PyObject_Init(o, type);
  return o;
}

void give(Pool pool, PyObject* o) noexcept {
  FreeList& l = free_lists[static_cast<int>(pool)];
  if (l.count < FreeList::kSize && !pools_closed) {
    l.free[l.count++] = o;
    return;
  }
  PyObject_GC_Del(o);
}

void close_pools() noexcept {
  pools_closed = true;
  for (FreeList& l : free_lists) {
    while (l.count > 0) PyObject_GC_Del(l.free[--l.count]);
  }
  for (std::size_t b = 0; b < kBuckets; ++b) {
    while (frame_cache.count[b] > 0) std::free(frame_cache.slots[b][--frame_cache.count[b]]);
  }
}

std::array<std::size_t, 3> pooled() noexcept {
  std::size_t frames = 0;
  for (std::size_t n : frame_cache.count) frames += n;
  return {static_cast<std::size_t>(free_lists[0].count), static_cast<std::size_t>(free_lists[1].count), frames};
}

void set_return_value(PyObject* value) {
  // StopIteration(value) made by its type's own tp_new, with the value set as
  // its __init__ sets it: no call through the type, no argument parsing
  auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
  PyObject* args = value == Py_None ? PyTuple_New(0) : PyTuple_Pack(1, value);
  if (args == nullptr) return;
  PyObject* exc = type->tp_new(type, args, nullptr);
  Py_DECREF(args);
  if (exc == nullptr) return;
  Py_XSETREF(reinterpret_cast<PyStopIterationObject*>(exc)->value, Py_NewRef(value));
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(PyExc_StopIteration), exc, nullptr);
#endif
}

}  // namespace vrt::speed
