/*
 * Implements the Python function object that stands in front of a native function definition.
 * make_function readies the types, fills the object from its FunctionDef and picks one of three
 * vectorcall entries. A synchronous call places its arguments in an Args, passes the recursion
 * guard, runs the native body and, on failure, adds a traceback entry; an async call goes to
 * start_coroutine. Defaults, names and annotations stay changeable from Python, so binding reads
 * the defaults afresh on each call. The guard keeps a small table of thread stacks that is shared
 * under the GIL.
 */
#include "objects.hpp"  // Python.h comes first: structmember.h needs it

#include <frameobject.h>
#include <structmember.h>

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

#include "speed.hpp"

namespace vrt {

namespace {

// The C stacks of the threads that called native code last; read and
// written with the GIL held.
struct StackRange {
  // The range includes `low` and excludes `high`. An unused entry has both null, so it matches no
  // address.
  char* low = nullptr;
  char* high = nullptr;
  char* floor = nullptr;  // below it, native calls are refused
};
constexpr int kStackRanges = 4;
StackRange stack_ranges[kStackRanges];
// Counts the entries ever filled and picks the slot to overwrite by remainder: with four slots,
// the sixth stack (count 5) goes to slot 1, replacing the oldest there.
unsigned int next_stack_range = 0;

// The lowest address native calls may start at on the stack holding `here`,
// or null when the stack's extent is unknown.
[[gnu::noinline]] char* find_stack_floor(char* here) noexcept;

// Starts at an empty entry, so the first call takes the slow path. It always points into
// stack_ranges, never at null.
StackRange* last_stack_range = &stack_ranges[0];

// The stack of the last call first: it is nearly always the same thread's.
inline char* stack_floor(char* here) noexcept {
  const StackRange& r = *last_stack_range;
  if (here >= r.low && here < r.high) [[likely]]
    return r.floor;
  return find_stack_floor(here);
}

char* find_stack_floor(char* here) noexcept {
  // Another remembered stack may match after a thread switch; that spares the system query, which
  // is far slower than this scan.
  for (StackRange& r : stack_ranges) {
    if (here >= r.low && here < r.high) {
      last_stack_range = &r;
      return r.floor;
    }
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  std::size_t size = 0;
  // The attributes are destroyed whether or not the query worked, because pthread_getattr_np may
  // have allocated memory for them.
  const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0;
  pthread_attr_destroy(&attr);
  if (!known) return nullptr;
  StackRange& r = stack_ranges[next_stack_range++ % kStackRanges];
  r.low = static_cast<char*>(addr);
  r.high = r.low + size;
  // room for the interpreter's frames and the error's unwinding
  r.floor = r.low + std::min<std::size_t>(size / 4, 512 * 1024);
  // The code may be running on a stack other than the one the thread library reports. The limit is
  // then unknown, and null switches the address check off for this call.
  if (here < r.low || here >= r.high) return nullptr;
  last_stack_range = &r;
  return r.floor;
}

}  // namespace

// Guards a native call against two limits: the space left on the machine stack and the
// interpreter's own recursion count. Returns null with RecursionError set on refusal; otherwise
// the caller must pass the result to leave_native_call when done. `where` is appended to the error
// message.
PyThreadState* enter_native_call(const char* where) noexcept {
  // This function's frame address serves as the current depth. The stack grows downwards, so a
  // lower address means deeper nesting.
  char* here = static_cast<char*>(__builtin_frame_address(0));
  char* floor = stack_floor(here);
  if (floor != nullptr && here < floor) [[unlikely]] {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return nullptr;
  }
#ifdef VRT_C_RECURSION
  PyThreadState* ts = _PyThreadState_UncheckedGet();
  // away from the limit, Py_EnterRecursiveCall is this count alone
  if (ts->VRT_C_RECURSION > 1) [[likely]] {
    --ts->VRT_C_RECURSION;
    return ts;
  }
  return Py_EnterRecursiveCall(where) == 0 ? ts : nullptr;
#else
  return Py_EnterRecursiveCall(where) == 0 ? PyThreadState_Get() : nullptr;
#endif
}

// Looks a name up as Python code would: module globals, then builtins, then NameError. The result
// is a new reference, so it outlives a later change of the dict.
object Args::global(const Name& name) const {
  auto* fn = reinterpret_cast<FunctionObject*>(function_);
  // The Name carries a cache that the lookup can use again the next time the same name is read.
  PyObject* v = speed::global(fn->globals, name.ptr(), name.cache());
  if (v == nullptr) {
    // Null alone means "not there"; a pending error means that the lookup itself failed, and that
    // must not be hidden by a builtin.
    if (PyErr_Occurred()) throw_current();
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
    if (v == nullptr) {
      if (PyErr_Occurred()) throw_current();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
      throw_current();
    }
  }
  return borrow(v);
}

// Shared setter for the name attributes of functions and coroutines. Deleting the attribute
// arrives as a null value and is refused, so the slot keeps holding a string.
int set_str_slot(PyObject** slot, PyObject* value, const char* what) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Stores the new reference before releasing the old one, because the release may run code that
  // reads the slot.
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

handle Args::owner() const noexcept { return handle(reinterpret_cast<FunctionObject*>(function_)->owner); }

// Adds an entry for this function to the exception's traceback. No Python frame exists for a
// native body, so one is made on demand just for this purpose. Failing to add the entry is not an
// error for the caller.
void Args::traceback_here(handle exc) const noexcept {
  PyObject* value = exc.ptr();
  if (value == nullptr || function_ == nullptr || !PyExceptionInstance_Check(value)) return;
  // The steps below use the thread's error state as a work area, so an error that is already
  // pending has to be kept aside.
  PendingError pending;
  if (!frame_) {
    auto* fn = reinterpret_cast<FunctionObject*>(function_);
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(fn->code), fn->globals, nullptr);
    if (frame == nullptr) {
      PyErr_Clear();
      return;
    }
    // The frame is kept for the rest of this call, which is what allows the test below to
    // recognise it.
    frame_ = steal(reinterpret_cast<PyObject*>(frame));
  }
  auto* frame = reinterpret_cast<PyFrameObject*>(frame_.ptr());
  PyObject* tb = PyException_GetTraceback(value);
  // One call can see the same exception twice: Awaitable::await_resume adds the awaiting body, and
  // CoroObject::fail adds it again as the exception leaves. The frame at the head of the traceback
  // shows that the entry exists, so it appears once.
  if (tb != nullptr && reinterpret_cast<PyTracebackObject*>(tb)->tb_frame == frame) {
    Py_DECREF(tb);  // entered this call already
    return;
  }
  // PyTraceBack_Here prepends to the traceback of the error being raised
#if PY_VERSION_HEX >= 0x030C0000
  Py_XDECREF(tb);
  // From 3.12 on the raised exception carries its own traceback, so the new entry is already in
  // `value` when the error is taken back out.
  PyErr_SetRaisedException(Py_NewRef(value));
  if (PyTraceBack_Here(frame) == 0) Py_DECREF(PyErr_GetRaisedException());
#else
  // Before 3.12 the traceback travels beside the exception. PyErr_Restore takes over the `tb`
  // reference, and the extended traceback has to be written back to the exception by hand.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value), tb);
  if (PyTraceBack_Here(frame) == 0) {
    PyObject *type = nullptr, *raised = nullptr, *new_tb = nullptr;
    PyErr_Fetch(&type, &raised, &new_tb);
    PyException_SetTraceback(value, new_tb);
    Py_XDECREF(type);
    Py_XDECREF(raised);
    Py_XDECREF(new_tb);
  }
#endif
  PyErr_Clear();  // a failed entry leaves the traceback as it was
}

namespace {

FunctionObject* as_fn(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

// Relies on the slot being either None or a tuple, which make_function, set_defaults and fn_clear
// keep true by storing None for "no defaults".
Py_ssize_t tuple_size_or_zero(PyObject* t) noexcept { return t != Py_None ? PyTuple_GET_SIZE(t) : 0; }

// Raises the TypeError naming the empty slots in [start, end). The wording follows the
// interpreter's: 'a', then 'a' and 'b', then 'a', 'b', and 'c'. If building the text fails, that
// failure stays pending in its place, so an error is set either way.
void missing_arguments(FunctionObject* f, const Args& out, std::size_t start, std::size_t end,
                       const char* kind) noexcept {
  PyObject* names = PyList_New(0);
  if (names == nullptr) return;
  for (std::size_t i = start; i < end; ++i) {
    if (!out[i]) {
      PyObject* r = PyObject_Repr(PyTuple_GET_ITEM(f->params, static_cast<Py_ssize_t>(i)));
      if (r == nullptr || PyList_Append(names, r) < 0) {
        Py_XDECREF(r);
        Py_DECREF(names);
        return;
      }
      Py_DECREF(r);
    }
  }
  const Py_ssize_t len = PyList_GET_SIZE(names);
  PyObject* joined = nullptr;
  if (len == 1) {
    joined = Py_NewRef(PyList_GET_ITEM(names, 0));
  } else if (len == 2) {
    joined = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
  } else {
    // For four names the head is "'a', 'b'" and the tail ", 'c', and 'd'"; joining them gives the
    // full list.
    PyObject* tail =
        PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2), PyList_GET_ITEM(names, len - 1));
    PyObject* head_list = PyList_GetSlice(names, 0, len - 2);
    PyObject* comma = PyUnicode_FromString(", ");
    PyObject* head = (head_list && comma) ? PyUnicode_Join(comma, head_list) : nullptr;
    joined = (head && tail) ? PyUnicode_Concat(head, tail) : nullptr;
    Py_XDECREF(tail);
    Py_XDECREF(head_list);
    Py_XDECREF(comma);
    Py_XDECREF(head);
  }
  Py_DECREF(names);
  if (joined == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, len, kind,
               len == 1 ? "" : "s", joined);
  Py_DECREF(joined);
}

// Raises the TypeError for surplus positional arguments. bind calls it after the keywords are
// stored, because the message also counts the keyword-only arguments that were given.
void too_many_positional(FunctionObject* f, const Args& out, std::size_t nargs) noexcept {
  const std::size_t npos = f->def->positional.size();
  const std::size_t nkw = f->def->kwonly.size();
  std::size_t kwonly_given = 0;
  for (std::size_t i = npos; i < npos + nkw; ++i) {
    if (out[i]) ++kwonly_given;
  }
  const Py_ssize_t defcount = tuple_size_or_zero(f->defaults);
  PyObject* sig = nullptr;
  bool plural = false;
  // With defaults the accepted count is a range: three positional parameters and one default give
  // "from 2 to 3". A range always takes the plural.
  if (defcount) {
    plural = true;
    sig = PyUnicode_FromFormat("from %zd to %zd", static_cast<Py_ssize_t>(npos) - defcount,
                               static_cast<Py_ssize_t>(npos));
  } else {
    plural = npos != 1;
    sig = PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(npos));
  }
  if (sig == nullptr) return;
  PyObject* kwonly_sig =
      kwonly_given
          ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)", nargs != 1 ? "s" : "",
                                 static_cast<Py_ssize_t>(kwonly_given), kwonly_given != 1 ? "s" : "")
          : PyUnicode_FromString("");
  if (kwonly_sig != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig,
                 plural ? "s" : "", static_cast<Py_ssize_t>(nargs), kwonly_sig,
                 nargs == 1 && !kwonly_given ? "was" : "were");
  }
  Py_DECREF(sig);
  Py_XDECREF(kwonly_sig);
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's suggestion for a mistyped name (its suggestions.c): the
// closest candidate by an edit distance in which a case flip costs half a
// move, within a third of the characters involved.
constexpr std::size_t kMoveCost = 2, kCaseCost = 1, kMaxStringSize = 40;

std::size_t substitution_cost(char a, char b) noexcept {
  // The low five bits of an ASCII letter are the same in both cases: 'A' is 65 and 'a' is 97, and
  // both give 1. Unequal bits therefore mean different characters, whatever their case.
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  // Only letters are folded. '1' and 'q' both give 17 in the test above, yet remain unequal here
  // and cost a full move.
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? kCaseCost : kMoveCost;
}

// Returns the cost of turning one text into the other, counting an insertion or a deletion as
// kMoveCost. Once the limit is sure to be passed it stops and returns a value above max_cost, so
// the caller must compare against its limit.
std::size_t edit_distance(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                          std::size_t max_cost) noexcept {
  // A shared beginning or end never changes the distance, and removing it often leaves very little
  // to compare.
  while (a_size && b_size && a[0] == b[0]) {
    ++a, ++b, --a_size, --b_size;
  }
  while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
    --a_size, --b_size;
  }
  // What remains of the other text has to be inserted in full: "colr" against "color" is trimmed
  // to nothing against "o", which costs 2.
  if (a_size == 0 || b_size == 0) return (a_size + b_size) * kMoveCost;
  if (a_size > kMaxStringSize || b_size > kMaxStringSize) return max_cost + 1;
  // The shorter text goes along the row, which keeps the work buffer small.
  if (b_size < a_size) {
    std::swap(a, b);
    std::swap(a_size, b_size);
  }
  // The difference in length is a lower bound on the cost, so hopeless pairs end before the table
  // is computed.
  if ((b_size - a_size) * kMoveCost > max_cost) return max_cost + 1;
  std::size_t row[kMaxStringSize];
  // One row of the usual distance table, updated in place. It starts as the cost of building each
  // prefix of `a` from nothing.
  for (std::size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * kMoveCost;
  std::size_t result = 0;
  for (std::size_t bi = 0; bi < b_size; ++bi) {
    std::size_t distance = result = bi * kMoveCost;
    std::size_t minimum = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < a_size; ++i) {
      // `distance` still holds the previous row's value one column to the left, which is what a
      // substitution builds on; the next line saves the old row[i] before it is overwritten.
      const std::size_t substitute = distance + substitution_cost(b[bi], a[i]);
      distance = row[i];
      const std::size_t insert_delete = std::min(result, distance) + kMoveCost;
      result = std::min(insert_delete, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    // Later rows cannot get cheaper than the minimum of this one, so going on would be pointless.
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// The parameter name closest to `key` (borrowed), or null.
PyObject* suggest_parameter(PyObject* params, PyObject* key) noexcept {
  Py_ssize_t key_size = 0;
  const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &key_size) : nullptr;
  // No suggestion is better than a different error, so a text that cannot be read as UTF-8 just
  // ends the search with the error cleared.
  if (key_text == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* best = nullptr;
  std::size_t best_distance = static_cast<std::size_t>(-1);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); ++i) {
    PyObject* item = PyTuple_GET_ITEM(params, i);
    if (PyUnicode_Compare(item, key) == 0) continue;
    Py_ssize_t item_size = 0;
    const char* item_text = PyUnicode_AsUTF8AndSize(item, &item_size);
    if (item_text == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    // Allows about a third of the characters to differ: "colr" and "color" give (4 + 5 + 3) * 2 /
    // 6 = 4, so their distance of 2 is accepted.
    std::size_t max_distance = static_cast<std::size_t>(key_size + item_size + 3) * kMoveCost / 6;
    // A later candidate must be strictly closer, so the first of equals wins. The subtraction
    // cannot wrap, because equal names are skipped and different ones cost at least 1.
    if (best != nullptr) max_distance = std::min(max_distance, best_distance - 1);
    const std::size_t d = edit_distance(key_text, static_cast<std::size_t>(key_size), item_text,
                                        static_cast<std::size_t>(item_size), max_distance);
    if (d > max_distance) continue;
    if (best == nullptr || d < best_distance) {
      best = item;
      best_distance = d;
    }
  }
  return best;
}
#endif

// "f() got an unexpected keyword argument 'x'", with the interpreter's
// suggestion of a parameter name where it makes one (3.13 on).
void unexpected_keyword(FunctionObject* f, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject* suggestion = suggest_parameter(f->params, key)) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname, key,
                 suggestion);
    return;
  }
#endif
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
}

}  // namespace

// Fills `out` from a vectorcall argument list, with one slot per parameter: positional ones first,
// then keyword-only. Steps run in the order positionals, keywords, count check, defaults. On
// failure it returns false with an error set, and `out` keeps the references stored so far for its
// destructor to drop.
bool FunctionObject::bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, Args& out) noexcept {
  // nargsf may carry a flag bit beside the count, which this macro removes.
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  out.function_ = Py_NewRef(reinterpret_cast<PyObject*>(this));
  // Surplus arguments are not copied, since they have no slot; they are reported further down.
  const std::size_t ncopy = nargs < npos ? nargs : npos;
  for (std::size_t i = 0; i < ncopy; ++i) out.slots_[i] = Py_NewRef(args[i]);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // Keyword values follow the positional ones in the array: for f(1, 2, x=3) nargs is 2, and
      // the value of x is args[2].
      PyObject* value = args[nargs + static_cast<std::size_t>(k)];
      std::size_t j = 0;
      for (; j < total; ++j) {
        // Keyword names and parameter names are normally interned, so comparing pointers settles
        // nearly every call.
        if (PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(j)) == key) break;
      }
      if (j == total) {
        // A name built at run time, as in f(**d), may be an equal but different string object, so
        // a full comparison follows before the keyword is refused.
        for (j = 0; j < total; ++j) {
          const int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(j)), key, Py_EQ);
          if (eq < 0) return false;
          if (eq) break;
        }
      }
      if (j == total) {
        unexpected_keyword(this, key);
        return false;
      }
      // The slot is already taken, for instance by the positional argument in f(1, a=2).
      if (out.slots_[j]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
        return false;
      }
      out.slots_[j] = Py_NewRef(value);
    }
  }
  if (nargs > npos) {
    too_many_positional(this, out, nargs);
    return false;
  }
  if (nargs < npos) {
    const std::size_t defcount = static_cast<std::size_t>(tuple_size_or_zero(defaults));
    // Defaults belong to the last positional parameters. With three parameters and two defaults
    // only slot 0 is required, and slot 2 takes defaults[2 - 1], the second one.
    const std::size_t required = npos - defcount;
    // Slots below nargs were filled from the positional arguments, so the search for a gap can
    // start there.
    for (std::size_t i = nargs; i < required; ++i) {
      if (!out.slots_[i]) {
        missing_arguments(this, out, 0, required, "positional");
        return false;
      }
    }
    for (std::size_t i = required; i < npos; ++i) {
      if (!out.slots_[i]) out.slots_[i] = Py_NewRef(PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i - required)));
    }
  }
  bool missing = false;
  for (std::size_t i = npos; i < total; ++i) {
    if (out.slots_[i]) continue;
    if (kwdefaults != Py_None) {
      // The returned default is borrowed. Null without an error means that this parameter has no
      // default.
      PyObject* d =
          speed::kwdefault(kwdefaults, PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(i)), i - npos, speed_cache);
      if (d != nullptr) {
        out.slots_[i] = Py_NewRef(d);
        continue;
      }
      if (PyErr_Occurred()) return false;
    }
    // The loop goes on after the first gap, so that the parameters left without a value are named
    // in a single message.
    missing = true;
  }
  if (missing) {
    missing_arguments(this, out, npos, total, "keyword-only");
    return false;
  }
  return true;
}

// Runs the synchronous body on arguments that are already bound. guarded() turns a C++ exception
// into a Python error and a null result, so none crosses into the interpreter.
inline PyObject* FunctionObject::run(const Args& bound) {
  PyThreadState* ts = enter_native_call(" while calling a Python object");
  if (ts == nullptr) [[unlikely]]
    return nullptr;
  PyObject* result = guarded([&] { return def->sync(bound); });
  leave_native_call(ts);
  if (result == nullptr) [[unlikely]]
    traceback_here(bound);
  return result;
}

// Takes the pending error out, adds this function's entry to its traceback, and raises it again
// unchanged.
void FunctionObject::traceback_here(const Args& bound) noexcept {
  Error e = Error::fetch();
  bound.traceback_here(e.value());
  e.restore();
}

// The fast entry for functions without keyword-only parameters. When the count matches exactly and
// no keywords are given, each slot has its argument, so bind and its default handling can be
// skipped.
PyObject* FunctionObject::vectorcall_positional(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                                PyObject* kwnames) {
  FunctionObject* f = as_fn(self);
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames != nullptr || nargs != f->npos) [[unlikely]]
    return vectorcall_any(self, args, nargsf, kwnames);
  Args bound(self, args, nargs);
  return f->run(bound);
}

PyObject* FunctionObject::vectorcall_any(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_fn(self);
  Args bound;
  if (!f->bind(args, nargsf, kwnames, bound)) return nullptr;
  return f->run(bound);
}

// Calling an async function only binds the arguments and returns the coroutine; the body starts at
// the first send.
PyObject* FunctionObject::vectorcall_async(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                           PyObject* kwnames) {
  return start_coroutine(as_fn(self), args, nargsf, kwnames);
}

namespace {

// Makes a real code object by compiling an empty function with the same signature, so that tools
// reading `__code__` see the right name, parameters and flags, and traceback_here has something to
// build its frame from.
object make_code(const FunctionDef& def, const char* qualname, handle globals) {
  std::string src = def.async ? "async def " : "def ";
  src += def.name;
  src += "(";
  bool first = true;
  for (const Param& p : def.positional) {
    if (!first) src += ", ";
    src += p.name;
    first = false;
  }
  if (!def.kwonly.empty()) {
    // Gives "def f(a, *, c)" for mixed parameters and "def f(*, c)" when there are only
    // keyword-only ones. Defaults and annotations are left out because they are not part of a code
    // object.
    src += first ? "*" : ", *";
    for (const Param& p : def.kwonly) {
      src += ", ";
      src += p.name;
    }
  }
  src += "):\n    pass\n";
  PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
  std::string filename = "<";
  filename += modname && PyUnicode_Check(modname) ? PyUnicode_AsUTF8(modname) : "native";
  filename += ">";
  object module_code = steal(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
  object consts = getattr(module_code, Name("co_consts"));
  object code;
  const Py_ssize_t n = PyTuple_GET_SIZE(consts.ptr());
  // Compiling the text gives the code of a module; the function's own code object is among that
  // module's constants.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PyTuple_GET_ITEM(consts.ptr(), i);
    if (PyCode_Check(c)) {
      code = borrow(c);
      break;
    }
  }
  if (!code) raise(PyExc_SystemError, "no code object compiled");
#if PY_VERSION_HEX >= 0x030B0000
  // The stub is compiled at module level, so its qualified name lacks any class prefix.
  // co_qualname exists from 3.11 on and is replaced with the real one.
  object replace = getattr(code, Name("replace"));
  object q = steal(PyUnicode_FromString(qualname));
  static KwNames kw{"co_qualname"};
  code = call_kw(replace, kw, q);
#else
  (void)qualname;
#endif
  return code;
}

// Copes with null fields, because make_function can fail halfway and release a partly filled
// object.
void fn_dealloc(PyObject* self) noexcept {
  FunctionObject* f = as_fn(self);
  PyObject_GC_UnTrack(self);
  if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->code);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->params);
  Py_CLEAR(f->owner);
  speed::release(f->speed_cache);
  PyObject_GC_Del(self);
}

// Name, qualified name, parameter names and code are not visited: they lead only to strings and
// constants, which cannot refer back to the function.
int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_fn(self);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  Py_VISIT(f->owner);
  return 0;
}

// Breaks reference cycles while leaving an object that can still be used by others in the same
// cycle.
int fn_clear(PyObject* self) noexcept {
  FunctionObject* f = as_fn(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->owner);
  // These become None and not null, since bind and the getters use them without a null test. The
  // annotations may be null because their getter creates a new dict.
  Py_XSETREF(f->defaults, Py_NewRef(Py_None));
  Py_XSETREF(f->kwdefaults, Py_NewRef(Py_None));
  Py_XSETREF(f->doc, Py_NewRef(Py_None));
  return 0;
}

// Makes functions stored on a class act as methods: access through an instance gives a bound
// method, access through the class gives the function itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// A string returned from `__reduce__` tells pickle to store the object as a global name, so a
// function is saved by reference and not by content.
PyObject* fn_reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(as_fn(self)->qualname); }

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->qualname); }

int set_name(PyObject* self, PyObject* v, void*) noexcept { return set_str_slot(&as_fn(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) noexcept {
  return set_str_slot(&as_fn(self)->qualname, v, "__qualname__");
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_fn(self);
  // Created on first read after the annotations were deleted or set to None, so the reader gets a
  // dict that it can fill.
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) noexcept {
  if (v == Py_None) v = nullptr;
  if (v != nullptr && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(v));
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) noexcept {
  // Deleting the attribute arrives as null and is stored as None, the form that the rest of the
  // code expects.
  if (v == nullptr) v = Py_None;
  if (v != Py_None && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  // bind subtracts the number of defaults from the number of positional parameters in unsigned
  // arithmetic, so a longer tuple would wrap around.
  if (v != Py_None && PyTuple_GET_SIZE(v) > static_cast<Py_ssize_t>(as_fn(self)->def->positional.size())) {
    PyErr_SetString(PyExc_ValueError, "__defaults__ has more values than there are positional parameters");
    return -1;
  }
  Py_XSETREF(as_fn(self)->defaults, Py_NewRef(v));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* v, void*) noexcept {
  // As for `__defaults__`, deletion means None. There is no check of the keys: bind looks up only
  // the names it needs.
  if (v == nullptr) v = Py_None;
  if (v != Py_None && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->kwdefaults, Py_NewRef(v));
  return 0;
}

PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->code); }
PyObject* get_globals(PyObject* self, void*) noexcept { return Py_NewRef(as_fn(self)->globals); }
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_builtins(PyObject*, void*) noexcept {
  // Reports the builtins of the code that is running now, the same source that Args::global reads
  // from.
  PyObject* b = PyEval_GetBuiltins();
  return Py_NewRef(b ? b : Py_None);
}

PyGetSetDef fn_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                           {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                           {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
                           {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
                           {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
                           {"__code__", get_code, nullptr, nullptr, nullptr},
                           {"__globals__", get_globals, nullptr, nullptr, nullptr},
                           {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
                           {"__closure__", get_none, nullptr, nullptr, nullptr},
                           {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// T_OBJECT reads a null field as None, which covers `__module__` after fn_clear.
PyMemberDef fn_members[] = {{"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
                            {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
                            {nullptr, 0, 0, 0, nullptr}};

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// Set once, at the end of init_types; protected by the GIL like the other shared state here.
bool types_ready = false;

PyObject* at_exit(PyObject*, PyObject*) noexcept {
  release_caches();
  Py_RETURN_NONE;
}

// Must have static lifetime, because the callable made from it keeps a pointer to it.
PyMethodDef at_exit_def = {"release_native_caches", at_exit, METH_NOARGS, nullptr};

}  // namespace

PyTypeObject FunctionType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = fn_dealloc;
  // Each object holds its own entry point at this offset, which is how make_function can choose it
  // per function.
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = fn_repr;
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  // The method-descriptor flag lets the interpreter call obj.f(x) with obj as the first argument,
  // without creating a bound method. Subclassing is not enabled, so is_function can compare the
  // type exactly.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  t.tp_methods = fn_methods;
  t.tp_members = fn_members;
  t.tp_getset = fn_getset;
  t.tp_descr_get = fn_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return t;
}();

// Readies the three static types and is called by each make_function; after the first success it
// returns at once. Throws if a step fails.
void init_types() {
  if (types_ready) return;
  if (PyType_Ready(&FunctionType) < 0 || PyType_Ready(&CoroutineType) < 0 || PyType_Ready(&CoroWrapperType) < 0) {
    throw_current();
  }
  // Registration lets isinstance checks against collections.abc.Coroutine accept native
  // coroutines.
  object abc = import_module("collections.abc");
  object coroutine_abc = getattr(abc, Name("Coroutine"));
  call_method(coroutine_abc, Name("register"), handle(reinterpret_cast<PyObject*>(&CoroutineType)));
  object release = steal(PyCFunction_New(&at_exit_def, nullptr));
  call_method(import_module("atexit"), Name("register"), release);
  // Set only after the last step, so that a failed attempt is repeated on the next call.
  types_ready = true;
}

bool is_function(handle obj) noexcept { return Py_TYPE(obj.ptr()) == &FunctionType; }

// Records the class on the function, where the running body reads it through Args::owner. The
// function holds a strong reference, which fn_traverse reports because class and function form a
// cycle.
void set_owner(handle function, handle cls) {
  if (!is_function(function)) raise(PyExc_TypeError, "not a native function");
  Py_XSETREF(as_fn(function.ptr())->owner, Py_NewRef(cls.ptr()));
}

// Builds a function object from its static definition. `def` is kept by pointer and must outlive
// the function, while `qualname` is copied. Empty `defaults` or `kwdefaults` mean that they are
// derived from the parameters marked as defaulting to None.
object make_function(const FunctionDef& def, handle globals, const char* qualname, handle defaults, handle kwdefaults) {
  init_types();
  object self = steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &FunctionType)));
  FunctionObject* f = as_fn(self.ptr());
  // the entry is chosen once, by the function's kind: a call of a synchronous
  // function without keyword-only parameters usually passes exactly its
  // positional arguments, which it then takes as they are
  f->vectorcall = def.async != nullptr ? &FunctionObject::vectorcall_async
                  : def.kwonly.empty() ? &FunctionObject::vectorcall_positional
                                       : &FunctionObject::vectorcall_any;
  f->def = &def;
  f->npos = def.positional.size();
  f->total = def.positional.size() + def.kwonly.size();
  // PyObject_GC_New leaves the fields uninitialised, so each pointer gets a value before anything
  // that could throw or start a collection; fn_dealloc and fn_traverse read them.
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = nullptr;
  f->doc = nullptr;
  f->annotations = nullptr;
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->dict = nullptr;
  f->code = nullptr;
  f->globals = Py_NewRef(globals.ptr());
  f->params = nullptr;
  f->owner = nullptr;
  f->weakreflist = nullptr;
  f->speed_cache = nullptr;
  PyObject_GC_Track(self.ptr());

  f->name = steal(PyUnicode_InternFromString(def.name)).release().ptr();
  f->qualname = steal(PyUnicode_FromString(qualname)).release().ptr();
  PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
  f->module = Py_NewRef(modname ? modname : Py_None);
  f->doc = def.doc ? steal(PyUnicode_FromString(def.doc)).release().ptr() : Py_NewRef(Py_None);

  const std::size_t total = def.positional.size() + def.kwonly.size();
  // The limit is checked before the parameter tuple is built, so no function with more parameters
  // than the native side supports comes into use.
  if (total > kMaxParams) raise(PyExc_SystemError, "too many parameters for a native function");
  object params = steal(PyTuple_New(static_cast<Py_ssize_t>(total)));
  object annotations = steal(PyDict_New());
  std::size_t i = 0;
  auto add = [&](const Param& p) {
    // Interning the names is what makes bind's pointer comparison succeed for ordinary keyword
    // calls.
    object n = steal(PyUnicode_InternFromString(p.name));
    if (p.annotation != nullptr) {
      object text = steal(PyUnicode_FromString(p.annotation));
      if (PyDict_SetItem(annotations.ptr(), n.ptr(), text.ptr()) < 0) throw_current();
    }
    PyTuple_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(i++), n.release().ptr());
  };
  // The order fixes the numbering: a parameter's index in this tuple is also its slot index in
  // Args.
  for (const Param& p : def.positional) add(p);
  for (const Param& p : def.kwonly) add(p);
  if (def.returns != nullptr) {
    object text = steal(PyUnicode_FromString(def.returns));
    if (PyDict_SetItemString(annotations.ptr(), "return", text.ptr()) < 0) throw_current();
  }
  f->params = params.release().ptr();
  f->annotations = annotations.release().ptr();
  f->code = make_code(def, qualname, globals).release().ptr();
  if (!defaults) {
    // Counts backwards from the last positional parameter and stops at the first without a None
    // default: (a, b=None, c=None) gives 2, hence the defaults (None, None).
    std::size_t n = 0;
    while (n < def.positional.size() && def.positional[def.positional.size() - 1 - n].defaults_to_none) ++n;
    if (n > 0) {
      object t = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
      for (std::size_t k = 0; k < n; ++k) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(Py_None));
      f->defaults = t.release().ptr();
    }
  } else {
    f->defaults = Py_NewRef(defaults.ptr());
  }
  if (!kwdefaults) {
    object d = steal(PyDict_New());
    for (const Param& p : def.kwonly) {
      if (p.defaults_to_none && PyDict_SetItemString(d.ptr(), p.name, Py_None) < 0) throw_current();
    }
    // An empty dict is not stored, so `__kwdefaults__` reads as None, as it does for a Python
    // function without such defaults.
    if (PyDict_GET_SIZE(d.ptr()) > 0) f->kwdefaults = d.release().ptr();
  } else {
    f->kwdefaults = Py_NewRef(kwdefaults.ptr());
  }
  // From here on both slots hold an object, None standing for "no defaults"; bind depends on that.
  if (f->defaults == nullptr) f->defaults = Py_NewRef(Py_None);
  if (f->kwdefaults == nullptr) f->kwdefaults = Py_NewRef(Py_None);
  return self;
}

}  // namespace vrt
