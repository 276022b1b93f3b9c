// The speed layer on the public API alone: every lookup is the interpreter's
// generic one and nothing is remembered between calls.
#include "speed.hpp"

#include <cstdlib>
#include <new>

namespace vrt::speed {

const char* layer() noexcept { return "generic"; }

// The result is a borrowed reference. Null means either a missing key, with no exception set, or a
// failed lookup, with one set, so a caller needs PyErr_Occurred() to tell them apart.
PyObject* kwdefault(PyObject* kwdefaults, PyObject* key, std::size_t, FunctionCache*&) {
  return PyDict_GetItemWithError(kwdefaults, key);
}

void release(FunctionCache*) noexcept {}

PyObject* global(PyObject* globals, PyObject* name, Cache&) { return PyDict_GetItemWithError(globals, name); }

PyObject* getattr(PyObject* obj, PyObject* name, Cache&) { return PyObject_GetAttr(obj, name); }

int setattr(PyObject* obj, PyObject* name, Cache&, PyObject* value) { return PyObject_SetAttr(obj, name, value); }

PyObject* call_method(PyObject* const* argv, std::size_t nargs, PyObject* kwnames, PyObject* name, Cache&) {
  // nargs counts the receiver in argv[0] but no keyword values. The offset flag lets the callee
  // overwrite argv[-1] during the call, so that slot has to exist and be writable.
  return PyObject_VectorcallMethod(name, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

void* frame_alloc(std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void frame_free(void* p, std::size_t) noexcept { std::free(p); }

PyObject* take(Pool, PyTypeObject* type) noexcept { return _PyObject_GC_New(type); }

void give(Pool, PyObject* o) noexcept { PyObject_GC_Del(o); }

void close_pools() noexcept {}

std::array<std::size_t, 3> pooled() noexcept { return {0, 0, 0}; }

void set_return_value(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // a single-argument exception, even for tuples
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (exc == nullptr) return;
  // Given a bare tuple, PyErr_SetObject would spread it over the constructor's arguments: (1, 2)
  // would become StopIteration(1, 2), whose value is 1. A ready instance keeps the whole tuple as
  // the value.
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

}  // namespace vrt::speed
