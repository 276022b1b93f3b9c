// Object layouts of the runtime's Python types (internal).
#pragma once

#include "speed.hpp"
#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace vrt {

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* defaults;    // tuple or None
  PyObject* kwdefaults;  // dict or None
  PyObject* dict;
  PyObject* code;
  PyObject* globals;
  PyObject* params;  // tuple of interned parameter names
  PyObject* owner;   // the class a method was defined in, or null
  PyObject* weakreflist;
  speed::FunctionCache* speed_cache;  // the speed layer's, for this function

  std::size_t npos;   // positional parameters, `self` included
  std::size_t total;  // and keyword-only ones

  // The entries, one chosen per function: a synchronous function's call
  // (positional: of one without keyword-only parameters), an async one's.
  // Never inlined: a profile that sees native methods call native methods
  // would otherwise copy an entry into the speed layer's shared method call,
  // which then grows too big to inline into the bodies that call it.
  [[gnu::noinline]] static PyObject* vectorcall_positional(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                                           PyObject* kwnames);
  [[gnu::noinline]] static PyObject* vectorcall_any(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                                    PyObject* kwnames);
  [[gnu::noinline]] static PyObject* vectorcall_async(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                                      PyObject* kwnames);
  // Runs the synchronous body on bound arguments.
  [[gnu::always_inline]] inline PyObject* run(const Args& bound);
  // The pending error leaves through the call's frame.
  [[gnu::cold]] static void traceback_here(const Args& bound) noexcept;
  // Binds a call into `out`; false with a TypeError set on failure.
  bool bind(PyObject* const* args, std::size_t nargsf, PyObject* kwnames, Args& out) noexcept;
};

// A call of the async function `fn`: binds the arguments straight into a new
// coroutine object and starts the body (suspended before its first
// statement) on them. Null with an error set on failure.
PyObject* start_coroutine(FunctionObject* fn, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// Enters a native call from the interpreter: counts it against the recursion
// limit and refuses it with RecursionError when the thread's C stack is
// nearly used up, as the interpreter does for C code. Gives the thread's
// state for leave_native_call, or null with the error set.
PyThreadState* enter_native_call(const char* where) noexcept;

// The thread state's count of C calls left before RecursionError, the one
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall move (3.10 keeps a depth).
#if PY_VERSION_HEX >= 0x030C0000
#define VRT_C_RECURSION c_recursion_remaining
#elif PY_VERSION_HEX >= 0x030B0000
#define VRT_C_RECURSION recursion_remaining
#endif

inline void leave_native_call([[maybe_unused]] PyThreadState* ts) noexcept {
#ifdef VRT_C_RECURSION
  ++ts->VRT_C_RECURSION;
#else
  Py_LeaveRecursiveCall();
#endif
}

// Empties the free lists and keeps nothing from then on; run at exit, while
// the interpreter is still whole.
void release_caches() noexcept;

// Setter of a `__name__`/`__qualname__` slot: a str, else TypeError.
int set_str_slot(PyObject** slot, PyObject* value, const char* what) noexcept;

extern PyTypeObject FunctionType;
extern PyTypeObject CoroutineType;
extern PyTypeObject CoroWrapperType;

enum class CoroState : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
  PyObject_HEAD Args args;
  Async::Handle handle;
  PyObject* name;
  PyObject* qualname;
  PyObject* weakreflist;
  CoroState state;

  // Both count against the recursion limit: each level of a chain of awaits
  // adds C stack, and a chain too deep raises RecursionError, not a crash.
  PySendResult send(PyObject* arg, PyObject** result);
  PySendResult throw_in(PyObject* exc, PyObject** result);
  PySendResult send_step(PyObject* arg, PyObject** result);
  PySendResult throw_step(PyObject* exc, PyObject** result);
  // 0 on success, -1 with an error set.
  int close();
  PySendResult resume(PyObject** result);
  // Ends a resume whose body raised: the error set, null result.
  [[gnu::cold]] PySendResult fail(PyObject** result);
  void destroy_body();
};

}  // namespace vrt
