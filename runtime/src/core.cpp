/*
 * Carries failures between Python's error indicator and C++ exceptions, and implements the name,
 * unpacking, checking and text helpers that module bodies call. A failed C API call leaves the
 * indicator set; throw_current takes it into an Error, which unwinds to a boundary where
 * set_error_from_current_exception puts it back. Attribute and method access hands the interned
 * name and its cache slot to the speed layer. Interned names, keyword tuples and text pieces are
 * built on first use and then kept, so callers must hold the GIL.
 */
#include "vrt/core.hpp"

#include "vrt/function.hpp"

#include "speed.hpp"

#include <charconv>
#include <new>
#include <stdexcept>

namespace vrt {

Error Error::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  // The fetched value may not be an exception instance yet. Normalising makes it one, and the
  // traceback is attached to it because Error keeps the value alone.
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  if (exc == nullptr) {
    // With no error set, a SystemError is raised in its place, so the second call finds an
    // exception and the recursion ends there.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return fetch();
  }
  return Error(py::reinterpret_steal<object>(exc));
}

void Error::restore() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  // The setter steals a reference, so a new one is handed over and this Error keeps its own.
  PyErr_SetRaisedException(Py_NewRef(exc_.ptr()));
#else
  PyObject* value = exc_.ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

bool Error::matches(handle type) const noexcept { return PyErr_GivenExceptionMatches(exc_.ptr(), type.ptr()) != 0; }

void throw_current() { throw Error::fetch(); }

int get_optional_attr(PyObject* obj, const char* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  // Returns the same 1, 0 or -1 as the branch for older versions, which clears an AttributeError
  // and leaves other errors set.
  return PyObject_GetOptionalAttrString(obj, name, result);
#else
  *result = PyObject_GetAttrString(obj, name);
  if (*result != nullptr) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
#endif
}

// An error must already be set. Both setters below steal a reference, hence one new reference to
// the old exception for each link.
void set_error_from_cause(PyObject* type, const char* message) noexcept {
  Error cause = Error::fetch();
  PyErr_SetString(type, message);
  Error err = Error::fetch();
  PyException_SetCause(err.value().ptr(), Py_NewRef(cause.value().ptr()));
  PyException_SetContext(err.value().ptr(), Py_NewRef(cause.value().ptr()));
  err.restore();
}

void raise(handle type, const char* message) {
  PyErr_SetString(type.ptr(), message);
  throw_current();
}

// The message may be any object: a tuple becomes the exception's argument list, and None means no
// arguments.
void raise(handle type, handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw_current();
}

// The handler of ThreadExit binds a reference to no object: no null check here.
__attribute__((no_sanitize("null"))) void set_error_from_current_exception() {
  // Rethrowing needs an active handler. The order of the clauses matters: ThreadExit must come
  // before the catch-all, and Error, the pybind11 exceptions and bad_alloc before std::exception,
  // their base, which would turn them into a plain SystemError.
  try {
    throw;
  } catch (ThreadExit&) {
    throw;
  } catch (const Error& e) {
    e.restore();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

void Name::intern() const {
  PyObject* s = PyUnicode_InternFromString(text_);
  if (s == nullptr) throw_current();
  // Stored only on success, so after a failure the next ptr() tries again.
  obj_ = s;  // kept for the life of the process
}

namespace detail {

PyObject* call_method(PyObject* const* argv, std::size_t nargs, PyObject* kwnames, const Name& name) {
  return speed::call_method(argv, nargs, kwnames, name.ptr(), name.cache());
}

}  // namespace detail

object getattr(handle obj, const Name& name) { return steal(speed::getattr(obj.ptr(), name.ptr(), name.cache())); }

void setattr(handle obj, const Name& name, handle value) {
  if (speed::setattr(obj.ptr(), name.ptr(), name.cache(), value.ptr()) < 0) throw_current();
}

KwNames::KwNames(std::initializer_list<const char*> names) noexcept {
  for (const char* n : names) {
    if (size_ < kMax) names_[size_++] = n;
  }
}

void KwNames::build() const {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(size_));
  if (t == nullptr) throw_current();
  for (std::size_t i = 0; i < size_; ++i) {
    PyObject* s = PyUnicode_InternFromString(names_[i]);
    if (s == nullptr) {
      // Releases the names already placed as well; slots still null are allowed when a tuple is
      // freed.
      Py_DECREF(t);
      throw_current();
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
  }
  tuple_ = t;  // kept for the life of the process
}

void unpack_into(handle seq, object* out, std::size_t n) {
  PyObject* s = seq.ptr();
  // Exact types only, since a subclass may define its own iteration. A wrong length also goes on
  // to the iterator path, which raises the error: two items for n = 3 stop at i = 2 with "expected
  // 3, got 2".
  if (PyTuple_CheckExact(s) && static_cast<std::size_t>(PyTuple_GET_SIZE(s)) == n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = borrow(PyTuple_GET_ITEM(s, static_cast<Py_ssize_t>(i)));
    return;
  }
  if (PyList_CheckExact(s) && static_cast<std::size_t>(PyList_GET_SIZE(s)) == n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = borrow(PyList_GET_ITEM(s, static_cast<Py_ssize_t>(i)));
    return;
  }
  PyObject* it = PyObject_GetIter(s);
  if (it == nullptr) {
    // Rewords the error only when the type really has no way to iterate; a TypeError raised inside
    // an object's own __iter__ is kept.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(s)->tp_iter == nullptr && !PySequence_Check(s)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(s)->tp_name);
    }
    throw_current();
  }
  object iter = py::reinterpret_steal<object>(it);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      // A null item means either exhaustion or failure, and the indicator tells them apart.
      if (PyErr_Occurred()) throw_current();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
      throw_current();
    }
    out[i] = py::reinterpret_steal<object>(item);
  }
  // One item past n is enough to prove there are too many, so an endless iterator is refused as
  // well.
  PyObject* extra = PyIter_Next(it);
  if (extra == nullptr) {
    if (PyErr_Occurred()) throw_current();
    return;
  }
  Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
  // From 3.14 the message also gives the actual count for these exact types, whose size is known
  // without iterating.
  if (PyList_CheckExact(s) || PyTuple_CheckExact(s) || PyDict_CheckExact(s)) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n, PyObject_Size(s));
    throw_current();
  }
#endif
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
  throw_current();
}

object expect_tuple_or_none(object obj) {
  // Tuple subclasses pass here, while the int check below is exact and so refuses True with
  // "Expected int, got bool".
  if (obj.is_none() || PyTuple_Check(obj.ptr())) return obj;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(obj.ptr())->tp_name);
  throw_current();
}

object expect_exact_int_or_none(object obj) {
  if (obj.is_none() || PyLong_CheckExact(obj.ptr())) return obj;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(obj.ptr())->tp_name);
  throw_current();
}

void expect_exact_type(handle obj, PyTypeObject* type, const char* name) {
  if (Py_TYPE(obj.ptr()) == type) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               type->tp_name, Py_TYPE(obj.ptr())->tp_name);
  throw_current();
}

const char* speed_layer() noexcept { return speed::layer(); }

object import_module(const char* dotted) {
  object name = steal(PyUnicode_FromString(dotted));
  return steal(PyImport_Import(name.ptr()));
}

HandlingException::HandlingException(const Args& call, const Error& exc) noexcept {
  // Must precede the traceback read below, which would otherwise miss this call's entry.
  call.traceback_here(exc.value());
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
  PyObject* value = exc.value().ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_SetExcInfo(type, value, PyException_GetTraceback(value));
}

// Gives back the three references taken by the constructor; the setter steals them, so none is
// released here. Guards must end in reverse order of creation.
HandlingException::~HandlingException() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

namespace detail {

object text_of(handle obj) { return steal(PyObject_Str(obj.ptr())); }

object text_of(long long v) {
  // The longest value, -9223372036854775808, takes 20 characters. No terminator is written; the
  // length comes from the end pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  return steal(PyUnicode_FromStringAndSize(digits, end - digits));
}

}  // namespace detail

object Text::join(const object* texts, std::size_t n) const {
  // Splits the pattern once. "a{}b" gives the pieces "a" and "b" with count 1: there is always one
  // more piece than placeholders. split_ is set last, so a failed split starts over on the next
  // call.
  if (!split_) {
    std::size_t count = 0;
    const char* start = pattern_;
    for (const char* p = pattern_;; ++p) {
      const bool mark = p[0] == '{' && p[1] == '}';
      if (!mark && *p != '\0') continue;
      if (count > kMaxValues) throw std::logic_error("Text: too many placeholders");
      PyObject* piece = PyUnicode_FromStringAndSize(start, p - start);
      if (piece == nullptr) throw_current();
      pieces_[count] = piece;
      if (*p == '\0') break;
      ++count;
      start = p + 2;
      // Together with the loop's own step this skips both braces.
      ++p;
    }
    count_ = count;
    split_ = true;
  }
  if (n != count_) throw std::logic_error("Text: values do not match the placeholders");
  // Holds at most 9 pieces and 8 values. The entries are borrowed: the pieces are kept and the
  // caller's array holds the texts.
  PyObject* items[2 * kMaxValues + 1];
  Py_ssize_t m = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    // Empty pieces, as between adjacent placeholders, are left out. For "a{}b" with 7 the items
    // are "a", "7", "b" and m is 3.
    if (PyUnicode_GET_LENGTH(pieces_[i]) != 0) items[m++] = pieces_[i];
    if (i < n) items[m++] = texts[i].ptr();
  }
  static const Name empty{""};
#if PY_VERSION_HEX < 0x030D0000
  return steal(_PyUnicode_JoinArray(empty.ptr(), items, m));
#else
  object seq = steal(PyTuple_New(m));
  // The tuple steals its items, so each borrowed one gets a new reference first.
  for (Py_ssize_t i = 0; i < m; ++i) PyTuple_SET_ITEM(seq.ptr(), i, borrow(items[i]).release().ptr());
  return steal(PyUnicode_Join(empty.ptr(), seq.ptr()));
#endif
}

}  // namespace vrt
