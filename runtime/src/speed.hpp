// The runtime's speed layer: every cache and shortcut that native code takes
// past the interpreter's generic calls sits behind these functions. One of
// two implementations is built: speed_generic.cpp (public API only) or
// speed_cpython.cpp (the interpreter's own object layout, read through its
// own accessors, for the versions it was checked on); CMake picks one.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace vrt::speed {

// Where a key was last found in a str-keyed dict or in a type's shared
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

}  // namespace vrt::speed

namespace vrt::detail {

// What the speed layer remembers for one Name; made on first use.
struct NameCache {
  PyTypeObject* plain_type = nullptr;  // last type on which the name is a plain instance attribute
  unsigned int plain_version = 0;
  speed::Hint hint;
  speed::MethodEntry methods[speed::kMethodEntries];
  unsigned int next_method = 0;
};

}  // namespace vrt::detail

namespace vrt {
extern PyTypeObject FunctionType;  // the runtime's function type (function.cpp)
}  // namespace vrt

namespace vrt::speed {

// None of these is noexcept: each may run Python code (a lookup's __eq__, a
// __getattr__, a __del__ of a replaced value, the call itself), and the
// unwinding that ends a thread must pass through.

// The layer this build took: "generic" or "cpython-3.X".
const char* layer() noexcept;

// Each name is an interned str with the cache slot of its Name (null until
// the layer first needs it).
using Cache = detail::NameCache*;

// globals[name] (borrowed) or null: missing (no error set) or failed (error set).
PyObject* global(PyObject* globals, PyObject* name, Cache& cache);

// obj.name (new reference, or null with an error) and obj.name = value (0 or
// -1 with an error), as the interpreter does them.
PyObject* getattr(PyObject* obj, PyObject* name, Cache& cache);
int setattr(PyObject* obj, PyObject* name, Cache& cache, PyObject* value);

// argv[0].<name>(*argv[1:nargs], **kwnames) without a bound method.
PyObject* call_method(PyObject* const* argv, std::size_t nargs, PyObject* kwnames, PyObject* name, Cache& cache);

// What the layer remembers for one native function (opaque; null until the
// layer first needs it, released with the function).
struct FunctionCache;
inline constexpr std::size_t kFunctionHints = 8;  // keyword-only parameters remembered

// kwdefaults[key] for the function's keyword-only parameter number `index`
// (borrowed), or null: missing (no error set) or failed (error set).
PyObject* kwdefault(PyObject* kwdefaults, PyObject* key, std::size_t index, FunctionCache*& cache);
void release(FunctionCache* cache) noexcept;

// Pools of what is made on every call or await, under the GIL: the frames of
// coroutine bodies, and the coroutine objects and await iterators (GC types,
// kept untracked). Everything pooled is released when the interpreter
// finalises, and nothing is kept afterwards.
enum class Pool { Coroutine, AwaitIterator };
void* frame_alloc(std::size_t size);  // throws std::bad_alloc
void frame_free(void* p, std::size_t size) noexcept;
// An untracked object of `type` with only its header set, or null with an error.
PyObject* take(Pool pool, PyTypeObject* type) noexcept;
// Frees an untracked, emptied object of the pool's type.
void give(Pool pool, PyObject* o) noexcept;
void close_pools() noexcept;
// How many coroutine objects, await iterators and frames are kept for reuse.
std::array<std::size_t, 3> pooled() noexcept;

// Raises StopIteration(value) as a coroutine's return: the exception the
// interpreter fetches the value from when it resumes after the await.
void set_return_value(PyObject* value);

}  // namespace vrt::speed
