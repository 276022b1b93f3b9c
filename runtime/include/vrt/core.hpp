// Core of the runtime: Python errors as C++ exceptions, interned names,
// vectorcall-based calls and the small helpers every module body uses.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace vrt {

namespace py = pybind11;
using py::handle;
using py::object;

// A Python exception travelling through C++ code. It holds the exception
// object itself, so the very same object reaches the Python caller.
class Error : public std::exception {
 public:
  explicit Error(object exc) noexcept : exc_(std::move(exc)) {}

  // Takes the error indicator, which must be set.
  static Error fetch();

  // Sets the exception as the current error indicator (the object is kept).
  void restore() const noexcept;

  handle value() const noexcept { return exc_; }
  const object& exc() const noexcept { return exc_; }
  bool matches(handle type) const noexcept;
  const char* what() const noexcept override { return "Python exception"; }

 private:
  object exc_;
};

[[noreturn]] void throw_current();

// Takes the error indicator (which must be set) as an exception object.
inline object fetch_exception() { return Error::fetch().exc(); }

// getattr(obj, name, <missing>): 1 found, 0 missing (no error), -1 error.
int get_optional_attr(PyObject* obj, const char* name, PyObject** result) noexcept;

// Replaces the current error by `type(message)` whose __cause__ is the old one.
void set_error_from_cause(PyObject* type, const char* message) noexcept;
[[noreturn]] void raise(handle type, const char* message);
[[noreturn]] void raise(handle type, handle message);

// Converts a new reference into an object, throwing the pending error for null.
inline object steal(PyObject* p) {
  if (p == nullptr) throw_current();
  return py::reinterpret_steal<object>(p);
}

inline object borrow(PyObject* p) noexcept { return py::reinterpret_borrow<object>(p); }
inline object borrow(handle h) noexcept { return py::reinterpret_borrow<object>(h); }

// Puts a C++ exception back into the Python error indicator; used at every
// boundary where C++ returns to the interpreter.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f().release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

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

// The text form of a value for Text: str(obj), or an integer's decimal digits.
object text_of(handle obj);
object text_of(long long v);
template <class T>
  requires std::is_integral_v<T>
object text_of(T v) {
  return text_of(static_cast<long long>(v));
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

// A text joined from fixed pieces and the text form (str()) of values, as an
// f-string builds it: each "{}" of the pattern takes the next value (an
// object, or an integer in decimal digits). The pieces are made once.
class Text {
 public:
  static constexpr std::size_t kMaxValues = 8;

  constexpr explicit Text(const char* pattern) noexcept : pattern_(pattern) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  template <class... A>
  object operator()(const A&... values) const {
    static_assert(sizeof...(A) <= kMaxValues);
    object texts[sizeof...(A) + 1] = {detail::text_of(values)...};
    return join(texts, sizeof...(A));
  }

 private:
  object join(const object* texts, std::size_t n) const;
  const char* pattern_;
  mutable PyObject* pieces_[kMaxValues + 1] = {};  // kept for the life of the process
  mutable std::size_t count_ = 0;                  // placeholders in the pattern, once split
  mutable bool split_ = false;
};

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

class Args;

// Makes `exc`, caught in the body of `call`, the exception being handled
// (sys.exc_info()) for the guard's lifetime, as inside an `except` block;
// the call's frame joins its traceback first, as the interpreter's does.
class HandlingException {
 public:
  HandlingException(const Args& call, const Error& exc) noexcept;
  ~HandlingException();
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* saved_type_ = nullptr;
  PyObject* saved_value_ = nullptr;
  PyObject* saved_tb_ = nullptr;
};

}  // namespace vrt
