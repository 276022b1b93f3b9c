// Python errors as C++ exceptions: the error indicator taken and put back,
// new references turned into handles, and the guards at the boundaries where
// C++ returns to the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <exception>
#include <utility>

namespace vrt {

namespace py = pybind11;
using py::handle;
using py::object;

// The unwinding that ends a thread (pthread_exit, as the interpreter ends a
// daemon thread that wants to run during finalisation) must pass through
// every native frame: set_error_from_current_exception rethrows it, and no
// frame that can call back into Python is noexcept.
#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // never thrown
#endif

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
// boundary where C++ returns to the interpreter. Called in a handler; a
// ThreadExit is rethrown.
void set_error_from_current_exception();

template <class F>
PyObject* guarded(F&& f) {
  try {
    return f().release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// An error already set, put aside for the guard's lifetime and set again
// when it goes (around code that must run with no error set).
class PendingError {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  PendingError() noexcept : exc_(PyErr_GetRaisedException()) {}
  ~PendingError() { PyErr_SetRaisedException(exc_); }
#else
  PendingError() noexcept { PyErr_Fetch(&type_, &exc_, &tb_); }
  ~PendingError() { PyErr_Restore(type_, exc_, tb_); }
#endif
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
  PyObject* exc_ = nullptr;
};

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
