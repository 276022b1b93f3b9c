/*
 * Runs C++ coroutine bodies behind a Python coroutine object. start_coroutine binds the call's
 * arguments inside that object and creates the suspended body; send, throw_in and close then move
 * it from Created through Running and Suspended to Done. When a body awaits something that yields,
 * the promise's `current` points at the Awaitable, and later values and exceptions go to that
 * Awaitable's iterator first. The body itself continues only when the iterator has returned or
 * failed, and picks the outcome up in await_resume. The Python-facing methods, the type slots and
 * the `__await__` iterator are thin layers over these three entry points.
 */
#include <cstdlib>
#include <new>

#include "objects.hpp"

namespace vrt {

namespace {

PyObject* as_object(CoroObject* c) noexcept { return reinterpret_cast<PyObject*>(c); }

// An exact type test is enough, because CoroutineType does not set the flag that permits
// subclasses.
bool is_coro(PyObject* o) noexcept { return Py_TYPE(o) == &CoroutineType; }

// Takes a raised StopIteration's value (new reference); false if the error is something else.
bool fetch_stop_iteration_value(PyObject** value) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  // The error is taken out of the thread state first, so that the attribute lookup below does not
  // run with an exception pending.
  Error e = Error::fetch();
  PyObject* v = PyObject_GetAttrString(e.value().ptr(), "value");
  // An unreadable value counts as None and its lookup error is dropped: the caller is still told
  // that the delegate returned.
  if (v == nullptr) {
    PyErr_Clear();
    v = Py_NewRef(Py_None);
  }
  *value = v;
  return true;
}

// close() of the object a coroutine delegates to; 0 or -1 with an error set.
int close_iter(PyObject* iter) {
  // A native coroutine is closed by a direct call, with no attribute lookup and no bound method.
  if (is_coro(iter)) return reinterpret_cast<CoroObject*>(iter)->close();
  PyObject* meth = nullptr;
  if (get_optional_attr(iter, "close", &meth) < 0) return -1;
  // A plain iterator need not have close(); then there is nothing to do and that counts as
  // success.
  if (meth == nullptr) return 0;
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

void* Async::promise_type::operator new(std::size_t size) { return speed::frame_alloc(size); }

// The sized form hands frame_free the same size that frame_alloc was asked for.
void Async::promise_type::operator delete(void* p, std::size_t size) noexcept { speed::frame_free(p, size); }

// Called while an exception that escaped the body is being handled. It parks the exception in the
// promise instead of letting it leave handle.resume(); CoroObject::resume finds it there once the
// body is done and passes it to fail().
void Async::promise_type::unhandled_exception() {
  try {
    // Rethrowing the exception in flight lets the handlers below sort it by type: an Error already
    // carries a Python exception, while the rest must be translated into one.
    throw;
  } catch (const Error& e) {
    error = borrow(e.value().ptr());
  } catch (...) {
    set_error_from_current_exception();
    // Fetching takes the translated error out of the thread state again, so it exists only in the
    // promise until fail() raises it.
    error = fetch_exception();
  }
}

// Delivers an exception thrown into a coroutine that had not started: throw_step stores it in
// start_error and resumes, and it is raised here, inside the body's own frame.
void Async::Start::await_resume() {
  if (promise != nullptr && promise->start_error) {
    object exc = std::move(promise->start_error);
    throw Error(std::move(exc));
  }
}

namespace {

// A generator made a coroutine by types.coroutine.
bool is_generator_coroutine(PyObject* o) {
  // The type test comes first because gi_code and the cast to a code object below hold only for
  // real generators.
  if (!PyGen_CheckExact(o)) return false;
  static const Name gi_code{"gi_code"};
  object code = getattr(handle(o), gi_code);
  return (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

}  // namespace

// Returns the object that PyIter_Send will drive for an `await`. Coroutines and generator-based
// coroutines stand for themselves; other objects are asked through their am_await slot, and the
// answer must be an iterator that is not itself a coroutine. Failures are thrown as C++
// exceptions.
object awaitable_iter(handle obj) {
  PyObject* o = obj.ptr();
  if (is_coro(o)) return borrow(o);
  if (PyCoro_CheckExact(o)) {
    // Only a coroutine that someone else holds too can be awaited elsewhere.
    if (Py_REFCNT(o) == 1) return borrow(o);
    static const Name cr_await{"cr_await"};
    // cr_await is not None while the coroutine is suspended on something, which means another
    // await is already driving it.
    object awaiting = getattr(obj, cr_await);
    if (!awaiting.is_none()) raise(PyExc_RuntimeError, "coroutine is being awaited already");
    return borrow(o);
  }
  if (is_generator_coroutine(o)) return borrow(o);
  PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    throw_current();
  }
  object res = steal(am->am_await(o));
  PyObject* r = res.ptr();
  // an iterator, not a coroutine (a native one is no iterator either)
  if (PyCoro_CheckExact(r) || is_generator_coroutine(r)) raise(PyExc_TypeError, "__await__() returned a coroutine");
  if (!PyIter_Check(r)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(r)->tp_name);
    throw_current();
  }
  return res;
}

// Takes the first step of the awaited object right away. Returning true leaves the body suspended
// with a yielded value; returning false resumes it at once, so an await that finishes without
// yielding never reaches the event loop. Python failures are kept in error_ for await_resume.
bool Awaitable::await_suspend(Async::Handle h) {
  // Remembered so that await_resume can add the awaiting body's frame to the traceback of a
  // failure.
  call_ = h.promise().args;
  try {
    iter_ = awaitable_iter(iter_);
    // A native coroutine that has started and has a delegate of its own is in the middle of
    // another await. The handle is tested before its promise is read because a finished coroutine
    // has none; that case goes on to PyIter_Send, where send refuses it.
    if (is_coro(iter_.ptr()) && reinterpret_cast<CoroObject*>(iter_.ptr())->state != CoroState::Created &&
        reinterpret_cast<CoroObject*>(iter_.ptr())->handle &&
        reinterpret_cast<CoroObject*>(iter_.ptr())->handle.promise().current != nullptr) {
      raise(PyExc_RuntimeError, "coroutine is being awaited already");
    }
  } catch (...) {
    set_error_from_current_exception();
    error_ = fetch_exception();
    return false;
  }
  // The first step sends None, the only value a just-started coroutine accepts.
  PyObject* out = nullptr;
  switch (PyIter_Send(iter_.ptr(), Py_None, &out)) {
    case PYGEN_NEXT:
      // The yielded object waits in the promise until CoroObject::resume, which regains control
      // when the body suspends, releases it to its caller.
      h.promise().yielded = py::reinterpret_steal<object>(out);
      // From here on send_step and throw_step reach the delegate through this pointer, and write
      // the outcome back into this Awaitable before they resume the body.
      h.promise().current = this;
      return true;
    case PYGEN_RETURN:
      result_ = py::reinterpret_steal<object>(out);
      break;
    case PYGEN_ERROR:
      error_ = fetch_exception();
      break;
  }
  // The delegate has finished, so its reference is dropped now and not held for the rest of the
  // await expression.
  iter_ = object();
  return false;
}

// Ends the await inside the body: raises the stored failure or hands out the result. Both are
// moved out, so the outcome can be taken only once.
object Awaitable::await_resume() {
  if (error_) {
    object exc = std::move(error_);
    // the failure enters the awaiting body's frame
    if (call_ != nullptr) call_->traceback_here(exc);
    throw Error(std::move(exc));
  }
  return std::move(result_);
}

// ---- the coroutine object ----

void CoroObject::destroy_body() {
  if (handle) {
    // The handle is cleared before the frame is destroyed: destroying locals can run Python code
    // that comes back to this object, and it must then find no handle.
    Async::Handle h = handle;
    handle = nullptr;
    h.destroy();
  }
  // A finished body holds on to nothing, as a cleared frame does; the
  // function stays for cr_code.
  args.clear_values();
}

// Runs the body until its next suspension or its end, and turns that into a send result. The
// caller must have checked the state and stored whatever the body will pick up: an Awaitable's
// outcome or start_error.
PySendResult CoroObject::resume(PyObject** result) {
  // Set before the body runs, so that code called from the body which sends to, throws into or
  // closes this same coroutine is refused.
  state = CoroState::Running;
  Async::promise_type& p = handle.promise();
  handle.resume();
  if (!handle.done()) {
    // The body stopped in await_suspend, which has filled both `yielded` and `current`.
    state = CoroState::Suspended;
    *result = p.yielded.release().ptr();
    return PYGEN_NEXT;
  }
  // Set before the frame goes, since destroying it can run code that looks at this object.
  state = CoroState::Done;
  if (p.error) [[unlikely]]
    return fail(result);
  // The result lives in the promise, which is part of the frame, so it has to be moved out before
  // destroy_body. An empty result, from a body that returned nothing, becomes None.
  object value = std::move(p.result);
  destroy_body();
  *result = value ? value.release().ptr() : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Ends a body that finished with an exception and leaves that exception pending for the caller.
PySendResult CoroObject::fail(PyObject** result) {
  // Moved out first because destroy_body frees the promise that holds it.
  Error e(std::move(handle.promise().error));
  // the failure leaves through the body's frame, before the body lets go of it
  args.traceback_here(e.value());
  destroy_body();
  // To an awaiter, StopIteration means that the coroutine returned. One that escapes the body is
  // therefore replaced by a RuntimeError, as the language does for its own coroutines.
  if (e.matches(PyExc_StopIteration)) {
    // A StopIteration escaping the body must not end the awaiter silently.
    e.restore();
    set_error_from_cause(PyExc_RuntimeError, "coroutine raised StopIteration");
  } else {
    e.restore();
  }
  *result = nullptr;
  return PYGEN_ERROR;
}

namespace {

// Each level of a chain of awaits enters a native call. From 3.13 on the
// interpreter counts C calls against a limit of their own, far above
// sys.getrecursionlimit(), so a level also counts as the Python frame that
// the same chain of Python coroutines would push (as the interpreter counts
// its own frames).
PyThreadState* enter_await() noexcept {
  PyThreadState* ts = enter_native_call("");
#if PY_VERSION_HEX >= 0x030D0000
  // The old value is tested and then lowered: with 1 left the call is allowed and leaves 0; with 0
  // left it becomes -1, is put back to 0 and the call is refused.
  if (ts != nullptr && ts->py_recursion_remaining-- <= 0) {
    ++ts->py_recursion_remaining;
    // Undoes the native entry made above, so that a refused call leaves both counts as they were.
    leave_native_call(ts);
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return nullptr;
  }
#endif
  return ts;
}

// Must follow each successful enter_await exactly once, with the thread state it returned;
// otherwise the remaining depth drifts.
void leave_await(PyThreadState* ts) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  ++ts->py_recursion_remaining;
#endif
  leave_native_call(ts);
}

}  // namespace

// Counts one level of depth around send_step. In a chain of native coroutines each delegate is
// resumed through its own send, so a long chain ends in RecursionError and not in an exhausted C
// stack.
PySendResult CoroObject::send(PyObject* arg, PyObject** result) {
  *result = nullptr;
  PyThreadState* ts = enter_await();
  if (ts == nullptr) return PYGEN_ERROR;
  const PySendResult r = send_step(arg, result);
  leave_await(ts);
  return r;
}

// The same depth accounting for throw_step, which calls throw_in again for a native delegate.
PySendResult CoroObject::throw_in(PyObject* exc, PyObject** result) {
  *result = nullptr;
  PyThreadState* ts = enter_await();
  if (ts == nullptr) return PYGEN_ERROR;
  const PySendResult r = throw_step(exc, result);
  leave_await(ts);
  return r;
}

// The error of resuming a coroutine that has finished or is running.
static PySendResult refuse_resume(CoroState state) noexcept {
  // Callers pass only Running or Done, so the other branch means finished.
  if (state == CoroState::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  } else {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  }
  return PYGEN_ERROR;
}

// With a delegate present, `arg` goes to the delegate and not to the body. The body is resumed
// only after the delegate has returned or failed.
PySendResult CoroObject::send_step(PyObject* arg, PyObject** result) {
  *result = nullptr;
  switch (state) {
    case CoroState::Done:
    case CoroState::Running:
      return refuse_resume(state);
    case CoroState::Created:
      // A new body is not waiting at any await, so there is nothing that could receive a value.
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return resume(result);
    case CoroState::Suspended:
      break;
  }
  Async::promise_type& p = handle.promise();
  Awaitable* a = p.current;
  if (a != nullptr) {
    // Marked as running while the delegate works, so that a delegate which calls back into this
    // coroutine is refused.
    state = CoroState::Running;
    PyObject* out = nullptr;
    const PySendResult r = PyIter_Send(a->iter_.ptr(), arg, &out);
    // The delegate yielded again: its value goes straight to the caller, the body is not touched,
    // and `current` stays in place for the next send.
    if (r == PYGEN_NEXT) {
      state = CoroState::Suspended;
      *result = out;
      return PYGEN_NEXT;
    }
    // The link is cut before the iterator is released, so nothing that runs during the release
    // finds a finished delegate through the promise.
    p.current = nullptr;
    a->iter_ = object();
    if (r == PYGEN_RETURN) {
      a->result_ = py::reinterpret_steal<object>(out);
    } else {
      a->error_ = fetch_exception();
    }
  }
  // The body continues in await_resume, which returns result_ or throws error_ as stored above.
  return resume(result);
}

// Raises `exc` at the point where the coroutine stands. A suspended one offers it to the delegate
// first, which may yield, return or fail; the last two are stored in the Awaitable and the body is
// resumed with them.
PySendResult CoroObject::throw_step(PyObject* exc, PyObject** result) {
  *result = nullptr;
  switch (state) {
    case CoroState::Done:
    case CoroState::Running:
      return refuse_resume(state);
    case CoroState::Created:
      // An unstarted body is resumed once just to raise the exception at its very beginning, so it
      // goes through the usual failure path and ends Done.
      handle.promise().start_error = borrow(exc);
      return resume(result);
    case CoroState::Suspended:
      break;
  }
  Async::promise_type& p = handle.promise();
  Awaitable* a = p.current;
  if (a == nullptr) {
    PyErr_SetString(PyExc_SystemError, "suspended coroutine without a delegate");
    return PYGEN_ERROR;
  }
  // The iterator is held locally and detached from the Awaitable while it handles the exception.
  // If it yields again, both links are put back below.
  object iter = std::move(a->iter_);
  p.current = nullptr;
  state = CoroState::Running;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    // The delegate is closed first; its failure replaces GeneratorExit.
    if (close_iter(iter.ptr()) < 0) {
      a->error_ = fetch_exception();
    } else {
      a->error_ = borrow(exc);
    }
    return resume(result);
  }
  PyObject* out = nullptr;
  if (is_coro(iter.ptr())) {
    // A direct call into the delegate skips the attribute lookup and reports a return without
    // making a StopIteration.
    const PySendResult r = reinterpret_cast<CoroObject*>(iter.ptr())->throw_in(exc, &out);
    if (r == PYGEN_NEXT) {
      a->iter_ = std::move(iter);
      p.current = a;
      state = CoroState::Suspended;
      *result = out;
      return PYGEN_NEXT;
    }
    if (r == PYGEN_RETURN) {
      a->result_ = py::reinterpret_steal<object>(out);
    } else {
      a->error_ = fetch_exception();
    }
    return resume(result);
  }
  PyObject* meth = nullptr;
  // Only the lookup of `throw` can fail here; that error then replaces the original exception at
  // the await.
  if (get_optional_attr(iter.ptr(), "throw", &meth) < 0) {
    a->error_ = fetch_exception();
    return resume(result);
  }
  // An iterator without throw() cannot handle the exception, so it is raised in the body at the
  // await, and the iterator is dropped on return.
  if (meth == nullptr) {
    a->error_ = borrow(exc);
    return resume(result);
  }
  out = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  // A value returned by throw() is a yield: the delegate is still active, so the suspended state
  // is restored in full.
  if (out != nullptr) {
    a->iter_ = std::move(iter);
    p.current = a;
    state = CoroState::Suspended;
    *result = out;
    return PYGEN_NEXT;
  }
  PyObject* value = nullptr;
  // StopIteration is how a Python-level throw() reports a return; its value becomes the result of
  // the await.
  if (fetch_stop_iteration_value(&value)) {
    a->result_ = py::reinterpret_steal<object>(value);
  } else {
    a->error_ = fetch_exception();
  }
  return resume(result);
}

// Returns 0 once the body is finished, or -1 with an error set. Closing a finished coroutine does
// nothing, and closing an unstarted one just destroys the frame.
int CoroObject::close() {
  switch (state) {
    case CoroState::Created:
      state = CoroState::Done;
      destroy_body();
      return 0;
    case CoroState::Done:
      return 0;
    case CoroState::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return -1;
    case CoroState::Suspended:
      break;
  }
  // A suspended body is unwound by raising GeneratorExit at its await, so that its handlers and
  // destructors run.
  PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exc == nullptr) return -1;
  PyObject* out = nullptr;
  const PySendResult r = throw_in(exc, &out);
  Py_DECREF(exc);
  // The body caught GeneratorExit and awaited something that yielded. That value is discarded, and
  // the coroutine stays suspended.
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return -1;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    return 0;
  }
  // GeneratorExit leaving the body is the expected end of a close, not a failure.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

namespace {

// An empty, untracked coroutine object that holds nothing yet.
CoroObject* new_coro_object() noexcept {
  auto* c = reinterpret_cast<CoroObject*>(speed::take(speed::Pool::Coroutine, &CoroutineType));
  if (c == nullptr) return nullptr;
  // The pool hands out object memory, so the C++ member is constructed in place; coro_dealloc
  // calls the matching destructor by hand.
  new (&c->args) Args();
  c->handle = nullptr;
  c->name = nullptr;
  c->qualname = nullptr;
  c->weakreflist = nullptr;
  c->state = CoroState::Done;  // nothing to finalize until the body exists
  return c;
}

// Only objects never finalized are kept: the collector's mark of a finalized
// object would stay on the reused one and skip its finalizer.
void free_coro_object(PyObject* self) noexcept {
  if (PyObject_GC_IsFinalized(self)) {
    PyObject_GC_Del(self);
    return;
  }
  speed::give(speed::Pool::Coroutine, self);
}

}  // namespace

// Makes the coroutine object for a call of an async function without running any of its body. The
// arguments are bound directly into the object because the body refers to them there for its whole
// life.
PyObject* start_coroutine(FunctionObject* fn, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  CoroObject* c = new_coro_object();
  if (c == nullptr) return nullptr;
  PyObject* raw = reinterpret_cast<PyObject*>(c);
  // From here on `self` owns the object, so an early return releases it through coro_dealloc,
  // which copes with null fields and an object that is not tracked yet.
  object self = py::reinterpret_steal<object>(raw);
  if (!fn->bind(args, nargsf, kwnames, c->args)) return nullptr;
  c->name = Py_NewRef(fn->name);
  c->qualname = Py_NewRef(fn->qualname);
  // Tracked only once the fields that the collector visits are set.
  PyObject_GC_Track(raw);
  return guarded([&] {
    // The check runs at the call, before a body exists, so its error reaches the caller and not
    // the later await.
    if (fn->def->check != nullptr) fn->def->check(c->args);
    // release() passes ownership of the frame to this object; destroy_body is what frees it.
    c->handle = fn->def->async(c->args).release();
    c->handle.promise().args = &c->args;
    // Set last: if the check or the creation of the body throws, the state is still Done and no
    // "never awaited" warning appears.
    c->state = CoroState::Created;
    return std::move(self);
  });
}

// ---- type slots ----

namespace {

// Declared early because the slot table below needs it before the iterator type is defined.
PyObject* coro_am_await(PyObject* self) noexcept;

// Used by PyIter_Send, so a coroutine awaiting this one gets the return value directly, with no
// StopIteration.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return reinterpret_cast<CoroObject*>(self)->send(arg, result);
}

// Finishes a send/throw as a method: the return value becomes StopIteration.
PyObject* as_method_result(PySendResult r, PyObject* out) noexcept {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    speed::set_return_value(out);
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  const PySendResult r = reinterpret_cast<CoroObject*>(self)->send(arg, &out);
  return as_method_result(r, out);
}

// throw(exc) or the older throw(type[, value[, traceback]]).
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) noexcept {
  // Builds the exception instance to throw, as a new reference, or returns null with an error set.
  // The coroutine has not been touched at that point.
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    if (nargs > 3) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    // A value that is already an instance of the class is used as it is. Otherwise the class is
    // called: a tuple is spread into arguments, so throw(KeyError, ("a", "b")) makes KeyError("a",
    // "b"), and other values are passed as one argument.
    if (val != Py_None && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
      exc = Py_NewRef(val);
    } else if (val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (exc == nullptr) return nullptr;
    // A class may override how its instances are made and return something else, so the result is
    // checked.
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                   Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  // An explicit traceback replaces the one the instance carried; without one, the instance keeps
  // its own.
  if (tb != Py_None && PyException_SetTraceback(exc, tb) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* exc = make_thrown(args, nargs);
  if (exc == nullptr) return nullptr;
  PyObject* out = nullptr;
  const PySendResult r = reinterpret_cast<CoroObject*>(self)->throw_in(exc, &out);
  Py_DECREF(exc);
  return as_method_result(r, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  if (reinterpret_cast<CoroObject*>(self)->close() < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* coro_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<coroutine object %S at %p>", reinterpret_cast<CoroObject*>(self)->qualname, self);
}

// Prefers the warnings module's own helper for this case and falls back to a plain RuntimeWarning
// when the helper is absent or fails. It returns with no error pending, as the finalizer calling
// it has nobody to report to.
void warn_never_awaited(CoroObject* c) {
  PyObject* warnings = PyImport_ImportModule("warnings");
  PyObject* fn = warnings ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
  Py_XDECREF(warnings);
  if (fn != nullptr) {
    PyObject* r = PyObject_CallOneArg(fn, as_object(c));
    Py_DECREF(fn);
    if (r != nullptr) {
      Py_DECREF(r);
      return;
    }
  }
  if (PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_RuntimeWarning)) {
      // warnings turned into errors: report as CPython does
      PyErr_WriteUnraisable(as_object(c));
      return;
    }
    PyErr_Clear();
  }
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0) {
    PyErr_WriteUnraisable(as_object(c));
  }
}

// Gives an unfinished coroutine its end: an unstarted one is warned about and destroyed, a
// suspended one is closed so that its cleanup code runs.
void coro_finalize(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->state != CoroState::Created && c->state != CoroState::Suspended) return;
  // Finalizers can run while an exception is on its way, and the Python code called below needs a
  // clear error state.
  PendingError pending;
  if (c->state == CoroState::Created) {
    warn_never_awaited(c);
    c->state = CoroState::Done;
    c->destroy_body();
  } else if (c->close() < 0) {
    // A finalizer cannot raise, so the error is reported and dropped.
    PyErr_WriteUnraisable(self);
  }
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* c = reinterpret_cast<CoroObject*>(self);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  // Empty argument slots are skipped, and a non-zero answer from the visitor ends the traversal at
  // once, as the protocol demands.
  if (int r = c->args.traverse([&](PyObject* o) { return o ? visit(o, arg) : 0; })) return r;
  // Only an unfinished body has a promise; it can hold the yielded object and the delegate's
  // iterator.
  if (c->handle) {
    Async::promise_type& p = c->handle.promise();
    Py_VISIT(p.yielded.ptr());
    if (p.current != nullptr) Py_VISIT(p.current->delegate().ptr());
  }
  return 0;
}

int coro_clear(PyObject* self) noexcept {
  auto* c = reinterpret_cast<CoroObject*>(self);
  // A frame that is executing must not be destroyed, so a running coroutine is left alone.
  if (c->state == CoroState::Running) return 0;
  // The body's locals go first: they may borrow from the arguments.
  c->state = CoroState::Done;
  c->destroy_body();
  c->args.clear();
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  return 0;
}

// Untracks, clears weak references, runs the finalizer if one is due, then drops the fields and
// returns the memory. Python code can run in the middle, so the state is looked at again
// afterwards.
void coro_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  PyObject_GC_UnTrack(self);
  if (c->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  if (c->state != CoroState::Done) {  // a finished coroutine has nothing to finalize
    // The finalizer runs arbitrary code and may resurrect the object, which
    // must then still be known to the collector.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
  }
  c->state = CoroState::Done;
  if (c->handle) c->destroy_body();  // a finished body is gone already; ~Args drops the rest
  // Pairs with the placement new in new_coro_object; the pool does not run C++ destructors.
  c->args.~Args();
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  free_coro_object(self);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept {
  return Py_NewRef(reinterpret_cast<CoroObject*>(self)->qualname);
}
int set_name(PyObject* self, PyObject* v, void*) noexcept {
  return set_str_slot(&reinterpret_cast<CoroObject*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) noexcept {
  return set_str_slot(&reinterpret_cast<CoroObject*>(self)->qualname, v, "__qualname__");
}
PyObject* get_running(PyObject* self, void*) noexcept {
  return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == CoroState::Running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
  return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == CoroState::Suspended);
}
PyObject* get_await(PyObject* self, void*) noexcept {
  auto* c = reinterpret_cast<CoroObject*>(self);
  // The delegate is shown only while suspended; in other states cr_await is None. awaitable_iter
  // relies on the same convention for Python coroutines.
  if (c->state == CoroState::Suspended && c->handle && c->handle.promise().current != nullptr) {
    return Py_NewRef(c->handle.promise().current->delegate().ptr());
  }
  Py_RETURN_NONE;
}
PyObject* get_code(PyObject* self, void*) noexcept {
  // The code object comes from the function kept in the arguments. destroy_body leaves it there,
  // so cr_code works on a finished coroutine, while cleared arguments give None.
  auto* fn = reinterpret_cast<FunctionObject*>(reinterpret_cast<CoroObject*>(self)->args.function().ptr());
  if (fn == nullptr) Py_RETURN_NONE;
  return Py_NewRef(fn->code);
}
// Serves cr_frame and cr_origin, which exist so that tools reading them get None and not an
// AttributeError.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
     "raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                             {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
                             {"cr_code", get_code, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_origin", get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The slots are, in order, am_await, am_aiter, am_anext and am_send.
PyAsyncMethods coro_as_async = {coro_am_await, nullptr, nullptr, coro_am_send};

// ---- the iterator returned by __await__ ----

struct WrapperObject {
  // A strong reference and the only state here: progress lives in the coroutine, so two iterators
  // made from the same one advance the same body.
  PyObject_HEAD PyObject* coro;
};

// Made for every `await` of a native coroutine from Python code (pooled by the speed layer).
PyObject* coro_am_await(PyObject* self) noexcept {
  auto* w = reinterpret_cast<WrapperObject*>(speed::take(speed::Pool::AwaitIterator, &CoroWrapperType));
  if (w == nullptr) return nullptr;
  w->coro = Py_NewRef(self);
  // Tracked only after `coro` is set, because wrapper_traverse reads it.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  return reinterpret_cast<PyObject*>(w);
}

CoroObject* wrapped(PyObject* self) noexcept {
  return reinterpret_cast<CoroObject*>(reinterpret_cast<WrapperObject*>(self)->coro);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return wrapped(self)->send(arg, result);
}
// What the interpreter's await (3.12 on) resumes a native coroutine with: an
// iterator that ends with no error set has returned None, no StopIteration made.
PyObject* wrapper_next(PyObject* self) {
  PyObject* out = nullptr;
  const PySendResult r = wrapped(self)->send(Py_None, &out);
  // Other return values need a StopIteration to carry them, which as_method_result sets.
  if (r == PYGEN_RETURN && out == Py_None) {
    Py_DECREF(out);
    return nullptr;
  }
  return as_method_result(r, out);
}
// These three forward to the coroutine's own methods, so argument checks and errors are the same
// on both objects.
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
  return coro_send(reinterpret_cast<WrapperObject*>(self)->coro, arg);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw(reinterpret_cast<WrapperObject*>(self)->coro, args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
  return coro_close(reinterpret_cast<WrapperObject*>(self)->coro, nullptr);
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coro);
  return 0;
}
int wrapper_clear(PyObject* self) noexcept {
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
  return 0;
}
// Untracked before the reference goes, since dropping the last one can finalize the coroutine and
// run Python code.
void wrapper_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
  speed::give(speed::Pool::AwaitIterator, self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods wrapper_as_async = {nullptr, nullptr, nullptr, wrapper_am_send};

}  // namespace

// Filled in by field name and left incomplete until init_types calls PyType_Ready; no object of
// this type may be made before that.
PyTypeObject CoroutineType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "coroutine";
  t.tp_basicsize = sizeof(CoroObject);
  t.tp_dealloc = coro_dealloc;
  t.tp_as_async = &coro_as_async;
  t.tp_repr = coro_repr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = coro_traverse;
  t.tp_clear = coro_clear;
  // Enables weak references, which coro_dealloc must therefore clear.
  t.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
  t.tp_methods = coro_methods;
  t.tp_getset = coro_getset;
  t.tp_finalize = coro_finalize;
  return t;
}();

// The iterator is its own `__iter__` and can be driven by next(), by send() or through am_send;
// all of them end up in CoroObject::send.
PyTypeObject CoroWrapperType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "coroutine_wrapper";
  t.tp_basicsize = sizeof(WrapperObject);
  t.tp_dealloc = wrapper_dealloc;
  t.tp_as_async = &wrapper_as_async;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = wrapper_traverse;
  t.tp_clear = wrapper_clear;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = wrapper_next;
  t.tp_methods = wrapper_methods;
  return t;
}();

// Registered with atexit by init_types, to empty the object pools while the interpreter still
// works.
void release_caches() noexcept { speed::close_pools(); }

std::array<std::size_t, 3> cached_objects() noexcept { return speed::pooled(); }

}  // namespace vrt
