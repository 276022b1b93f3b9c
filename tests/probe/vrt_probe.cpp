// A small module that exercises the runtime from Python tests.
#include "collaborators/async_util.hpp"
#include "vrt/module.hpp"

namespace {

using namespace vrt;

object plain(const Args& a) { return steal(PyTuple_Pack(4, a[0].ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr())); }

object lookup(const Args& a) {
  static const Name kValue{"probe_value"};
  return a.global(kValue);
}

object via_async_to_sync(const Args& a) { return collab::run_sync(a, a[0], a[1]); }

Async ident(const Args& a) { co_return borrow(a[0].ptr()); }

Async await_one(const Args& a) { co_return co_await await(borrow(a[0].ptr())); }

Async await_two(const Args& a) {
  object first = co_await await(borrow(a[0].ptr()));
  object second = co_await await(borrow(a[1].ptr()));
  co_return steal(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

// Returns the exception of the Exception family that awaiting raised.
Async catch_exception(const Args& a) {
  try {
    co_await await(borrow(a[0].ptr()));
  } catch (const Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    co_return e.exc();
  }
  co_return none();
}

Async raise_it(const Args& a) {
  co_await await(borrow(a[1].ptr()));
  throw Error(borrow(a[0].ptr()));
}

Async return_value_after(const Args& a) {
  co_await await(borrow(a[1].ptr()));
  co_return borrow(a[0].ptr());
}

object wide(const Args& a) {
  return steal(PyTuple_Pack(7, a[0].ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(), a[6].ptr()));
}

object kwonly(const Args& a) { return borrow(a[0].ptr()); }

// Awaits every awaitable of an iterable in turn; returns the list of results.
Async await_each(const Args& a) {
  object results = steal(PyList_New(0));
  object it = steal(PyObject_GetIter(a[0].ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    object value = co_await await(steal(item));
    if (PyList_Append(results.ptr(), value.ptr()) < 0) throw_current();
  }
  if (PyErr_Occurred()) throw_current();
  co_return results;
}

// Parameters that default to None without explicit defaults.
object opt(const Args& a) { return steal(PyTuple_Pack(3, a[0].ptr(), a[1].ptr(), a[2].ptr())); }

// A coroutine function whose argument is checked at the call.
void check_dict(const Args& a) { expect_exact_type(a[0], &PyDict_Type, "mapping"); }

Async checked(const Args& a) { co_return borrow(a[0]); }

// super().method(x) from the class the method was defined in.
object child_method(const Args& a) {
  static const Name kMethodName{"method"};
  object base = call(handle(reinterpret_cast<PyObject*>(&PySuper_Type)), a.owner(), a[0]);
  object inner = call_method(base, kMethodName, a[1]);
  object tag = steal(PyUnicode_FromString("child"));
  return steal(PyTuple_Pack(2, tag.ptr(), inner.ptr()));
}

object method(const Args& a) { return steal(PyTuple_Pack(2, a[0].ptr(), a[1].ptr())); }

Async amethod(const Args& a) { co_return steal(PyTuple_Pack(2, a[0].ptr(), a[1].ptr())); }

constexpr const char* kPlainDoc = "Return the four arguments.";
// obj.method(arg) repeated n times (call-overhead measurements)
object call_repeatedly(const Args& a) {
  static const Name kMethod{"method"};
  const long n = PyLong_AsLong(a[2].ptr());
  if (n == -1 && PyErr_Occurred()) throw_current();
  for (long i = 0; i < n; ++i) call_method(a[0], kMethod, a[1]);
  return none();
}

// the same through the binding library's own call path (attr() + operator())
object call_repeatedly_binding(const Args& a) {
  const long n = PyLong_AsLong(a[2].ptr());
  if (n == -1 && PyErr_Occurred()) throw_current();
  for (long i = 0; i < n; ++i) a[0].attr("method")(a[1]);
  return none();
}

// obj.method(arg) and obj.method(arg, key=...) through the runtime's method
// calls; one name for all objects, so the methods it remembers are shared.
const Name kSharedMethod{"method"};
object call_method_once(const Args& a) { return call_method(a[0], kSharedMethod, a[1]); }
object call_method_kw_once(const Args& a) {
  static const KwNames kw{"key"};
  return call_method_kw(a[0], kSharedMethod, kw, a[1], a[2]);
}

// obj.value and obj.value = v through the runtime's attribute access; one
// name for both, so its remembered dict position is shared by every object.
const Name kSharedValue{"value"};
object get_value(const Args& a) { return getattr(a[0], kSharedValue); }
object set_value(const Args& a) {
  setattr(a[0], kSharedValue, a[1]);
  return none();
}

// obj.<attr> read n times
object read_repeatedly(const Args& a) {
  static const Name kValue{"value"};
  const long n = PyLong_AsLong(a[1].ptr());
  if (n == -1 && PyErr_Occurred()) throw_current();
  for (long i = 0; i < n; ++i) getattr(a[0], kValue);
  return none();
}

// Text: placeholders first, side by side and last, around a non-ASCII piece;
// an integer value
object join_texts(const Args& a) {
  static const vrt::Text kEdges{"{}{} \u2192 {}"};
  static const vrt::Text kCount{"n={} of {}"};
  const long long n = PyLong_AsLongLong(a[3].ptr());
  if (n == -1 && PyErr_Occurred()) throw_current();
  object edges = kEdges(a[0], a[1], a[2]);
  object count = kCount(n, a[0]);
  return steal(PyTuple_Pack(2, edges.ptr(), count.ptr()));
}

const FunctionDef kJoinTexts{"join_texts", {{"a"}, {"b"}, {"c"}, {"n"}}, {}, nullptr, nullptr, join_texts};
const FunctionDef kCallRepeatedly{"call_repeatedly", {{"obj"}, {"arg"}, {"n"}}, {}, nullptr, nullptr, call_repeatedly};
const FunctionDef kCallRepeatedlyBinding{"call_repeatedly_binding", {{"obj"}, {"arg"}, {"n"}}, {}, nullptr, nullptr,
                                         call_repeatedly_binding};
const FunctionDef kCallMethodOnce{"call_method", {{"obj"}, {"arg"}}, {}, nullptr, nullptr, call_method_once};
const FunctionDef kCallMethodKwOnce{"call_method_kw", {{"obj"}, {"arg"}, {"key"}}, {}, nullptr,
                                    nullptr,          call_method_kw_once};
const FunctionDef kGetValue{"get_value", {{"obj"}}, {}, nullptr, nullptr, get_value};
const FunctionDef kSetValue{"set_value", {{"obj"}, {"v"}}, {}, nullptr, nullptr, set_value};
const FunctionDef kReadRepeatedly{"read_repeatedly", {{"obj"}, {"n"}}, {}, nullptr, nullptr, read_repeatedly};

const FunctionDef kPlain{"plain", {{"a", "int"}, {"b"}}, {{"c", "Dict[str, Any]"}, {"d"}}, "Tuple[Any, ...]", kPlainDoc,
                         plain};
const FunctionDef kLookup{"lookup", {}, {}, nullptr, nullptr, lookup};
const FunctionDef kViaAsyncToSync{"via_async_to_sync", {{"fn"}, {"x"}}, {}, nullptr, nullptr, via_async_to_sync};
const FunctionDef kIdent{"ident", {{"x"}}, {}, "Any", nullptr, nullptr, ident};
const FunctionDef kAwaitOne{"await_one", {{"aw"}}, {}, nullptr, nullptr, nullptr, await_one};
const FunctionDef kAwaitTwo{"await_two", {{"a"}, {"b"}}, {}, nullptr, nullptr, nullptr, await_two};
const FunctionDef kCatch{"catch_exception", {{"aw"}}, {}, nullptr, nullptr, nullptr, catch_exception};
const FunctionDef kRaise{"raise_after", {{"exc"}, {"aw"}}, {}, nullptr, nullptr, nullptr, raise_it};
const FunctionDef kReturnAfter{"return_after", {{"value"}, {"aw"}}, {}, nullptr, nullptr, nullptr, return_value_after};
const FunctionDef kWide{"wide", {{"a"}, {"b"}, {"c"}, {"d"}}, {{"e"}, {"f"}, {"g"}}, nullptr, nullptr, wide};
const FunctionDef kKwOnly{"kwonly", {}, {{"k"}}, nullptr, nullptr, kwonly};
const FunctionDef kAwaitEach{"await_each", {{"aws"}}, {}, nullptr, nullptr, nullptr, await_each};
const FunctionDef kOpt{"opt", {{"a"}, {"b", nullptr, true}}, {{"c", nullptr, true}}, nullptr, nullptr, opt};
const FunctionDef kChecked{"checked", {{"mapping", "Dict[str, Any]"}}, {}, nullptr, nullptr, nullptr, checked,
                           check_dict};
const FunctionDef kChildMethod{"method", {{"self"}, {"x"}}, {}, nullptr, nullptr, child_method};
const FunctionDef kMethod{"method", {{"self"}, {"x"}}, {}, "None", nullptr, method};
const FunctionDef kAMethod{"amethod", {{"self"}, {"x"}}, {}, nullptr, nullptr, nullptr, amethod};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora_train._testing.vrt_probe", nullptr, -1, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vrt_probe() {
  PyObject* m = create_module(&module_def);
  if (m == nullptr) return nullptr;
  object module = steal(m);
  return guarded([&] {
    ModuleBuilder b(module);
    object two = steal(PyLong_FromLong(2));
    object four = steal(PyLong_FromLong(4));
    object defaults = steal(PyTuple_Pack(1, two.ptr()));
    object kwdefaults = steal(PyDict_New());
    if (PyDict_SetItemString(kwdefaults.ptr(), "d", four.ptr()) < 0) throw_current();
    b.def(kPlain, defaults, kwdefaults);
    object seven = steal(PyLong_FromLong(7));
    object wide_defaults = steal(PyTuple_Pack(1, four.ptr()));
    object wide_kwdefaults = steal(PyDict_New());
    if (PyDict_SetItemString(wide_kwdefaults.ptr(), "g", seven.ptr()) < 0) throw_current();
    b.def(kWide, wide_defaults, wide_kwdefaults);
    b.def(kKwOnly);
    b.def(kAwaitEach);
    b.def(kLookup);
    b.def(kViaAsyncToSync);
    b.def(kIdent);
    b.def(kAwaitOne);
    b.def(kAwaitTwo);
    b.def(kCatch);
    b.def(kRaise);
    b.def(kReturnAfter);
    b.def(kOpt);
    b.def(kChecked);
    b.def(kCallRepeatedly);
    b.def(kReadRepeatedly);
    b.def(kGetValue);
    b.def(kCallMethodOnce);
    b.def(kCallMethodKwOnce);
    b.def(kSetValue);
    b.def(kCallRepeatedlyBinding);
    b.def(kJoinTexts);
    object probe = b.def_class("Probe", handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), {&kMethod, &kAMethod});
    b.def_class("ProbeChild", probe, {&kChildMethod});
    return module;
  });
}
