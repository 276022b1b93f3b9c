// Interned names and the calls, attribute accesses and small helpers every
// module body uses (through the speed layer where it takes shortcuts).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "vrt/errors.hpp"

namespace vrt {

namespace detail {
struct NameCache;  // what the speed layer remembers for a name (runtime/src/speed.hpp)
}  // namespace detail

// An identifier interned on first use and kept for the life of the process.
class Name {
 public:
  constexpr explicit Name(const char* text) noexcept : text_(text) {}
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  PyObject* ptr() const {
    if (obj_ == nullptr) intern();
    return obj_;
  }
  handle get() const { return handle(ptr()); }
  const char* text() const noexcept { return text_; }

  // The speed layer's slot for this name: null until the layer first needs it.
  detail::NameCache*& cache() const noexcept { return cache_; }

 private:
  void intern() const;
  const char* text_;
  mutable PyObject* obj_ = nullptr;
  mutable detail::NameCache* cache_ = nullptr;
};

// A tuple of keyword names for vectorcall, built on first use and kept.
class KwNames {
 public:
  KwNames(std::initializer_list<const char*> names) noexcept;
  KwNames(const KwNames&) = delete;
  KwNames& operator=(const KwNames&) = delete;

  PyObject* ptr() const {
    if (tuple_ == nullptr) build();
    return tuple_;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  void build() const;
  static constexpr std::size_t kMax = 8;
  std::array<const char*, kMax> names_{};
  std::size_t size_ = 0;
  mutable PyObject* tuple_ = nullptr;
};

namespace detail {
inline PyObject* as_ptr(handle h) noexcept { return h.ptr(); }
inline PyObject* as_ptr(const Name& n) { return n.ptr(); }
inline PyObject* as_ptr(PyObject* p) noexcept { return p; }
template <class T>
  requires std::is_arithmetic_v<T>
T as_ptr(T v) noexcept {
  return v;
}

}  // namespace detail

extern PyTypeObject FunctionType;  // the runtime's function type

namespace detail {

// PyObject_Vectorcall; except in the generic speed layer, Python functions
// and the runtime's own are entered directly (they never break the
// result/error rule that PyObject_Vectorcall checks callees for).
inline PyObject* vectorcall(PyObject* f, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
#ifndef VRT_SPEED_GENERIC
  if (Py_IS_TYPE(f, &PyFunction_Type) || Py_IS_TYPE(f, &FunctionType)) {
    return PyVectorcall_Function(f)(f, args, nargsf, kwnames);
  }
#endif
  return PyObject_Vectorcall(f, args, nargsf, kwnames);
}

// argv[0].<name>(*argv[1:nargs], **kwnames) through the speed layer; new reference or null.
PyObject* call_method(PyObject* const* argv, std::size_t nargs, PyObject* kwnames, const Name& name);
}  // namespace detail

// f(*args)
template <class... A>
object call(handle f, const A&... args) {
  PyObject* argv[sizeof...(A) + 1] = {nullptr, detail::as_ptr(args)...};
  return steal(detail::vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*positional, **dict(zip(kw, keyword_values))): the last kw.size() values are keywords.
template <class... A>
object call_kw(handle f, const KwNames& kw, const A&... args) {
  PyObject* argv[sizeof...(A) + 1] = {nullptr, detail::as_ptr(args)...};
  const std::size_t npos = sizeof...(A) - kw.size();
  return steal(detail::vectorcall(f.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr()));
}

// self.name(*args), without making a bound method.
template <class... A>
object call_method(handle self, const Name& name, const A&... args) {
  PyObject* argv[sizeof...(A) + 1] = {self.ptr(), detail::as_ptr(args)...};
  return steal(detail::call_method(argv, sizeof...(A) + 1, nullptr, name));
}

template <class... A>
object call_method_kw(handle self, const Name& name, const KwNames& kw, const A&... args) {
  PyObject* argv[sizeof...(A) + 1] = {self.ptr(), detail::as_ptr(args)...};
  return steal(detail::call_method(argv, sizeof...(A) + 1 - kw.size(), kw.ptr(), name));
}

// obj.name and obj.name = value, as the interpreter does them (through the
// speed layer).
object getattr(handle obj, const Name& name);
void setattr(handle obj, const Name& name, handle value);

inline bool truthy(handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_True) return true;
  if (o == Py_False || o == Py_None) return false;
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw_current();
  return r != 0;
}

inline bool isinstance(handle obj, handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_current();
  return r != 0;
}

inline bool contains(handle container, handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw_current();
  return r != 0;
}

// (a, b, ...): a new tuple of the values, as BUILD_TUPLE makes it.
template <class... A>
object tuple(const A&... items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(sizeof...(A)));
  if (t == nullptr) throw_current();
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(t, i++, Py_NewRef(detail::as_ptr(items)))), ...);
  return py::reinterpret_steal<object>(t);
}

inline object none() noexcept { return py::none(); }
inline object boolean(bool b) noexcept { return borrow(b ? Py_True : Py_False); }

// Unpacks an iterable into exactly N values with the interpreter's own errors.
template <std::size_t N>
std::array<object, N> unpack(handle seq);

void unpack_into(handle seq, object* out, std::size_t n);

template <std::size_t N>
std::array<object, N> unpack(handle seq) {
  std::array<object, N> out;
  unpack_into(seq, out.data(), N);
  return out;
}

// "Expected tuple, got int" unless obj is a tuple or None.
object expect_tuple_or_none(object obj);
// "Expected int, got float" unless obj is exactly an int or None.
object expect_exact_int_or_none(object obj);

// Refuses an argument whose type is not exactly `type`:
// "Argument 'name' has incorrect type (expected dict, got list)".
void expect_exact_type(handle obj, PyTypeObject* type, const char* name);

// The speed layer this runtime was built with: "generic" or "cpython-3.X".
const char* speed_layer() noexcept;

// import a.b.c; returns the module a.b.c
object import_module(const char* dotted);

}  // namespace vrt
