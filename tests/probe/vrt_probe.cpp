// A small module that exercises the runtime from Python tests.
#include "collaborators/async_util.hpp"
#include "vrt/module.hpp"

namespace {

using namespace vrt;

object plain(const Args& a) { return steal(PyTuple_Pack(4, a[0].ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr())); }

object lookup(const Args& a) {
  static const Name kValue{"probe_value"};
  // module_body does not define probe_value, so something outside this module has to provide it
  // before the call can succeed.
  return a.global(kValue);
}

object via_async_to_sync(const Args& a) { return collab::run_sync(a, a[0], a[1]); }

Async ident(const Args& a) { co_return borrow(a[0].ptr()); }

Async await_one(const Args& a) { co_return co_await await(borrow(a[0].ptr())); }

Async await_two(const Args& a) {
  // The two run one after the other, not concurrently: the second is not awaited until the first
  // has finished, and its result has to survive that second suspension.
  object first = co_await await(borrow(a[0].ptr()));
  object second = co_await await(borrow(a[1].ptr()));
  co_return steal(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

// Returns the exception of the Exception family that awaiting raised.
Async catch_exception(const Args& a) {
  try {
    co_await await(borrow(a[0].ptr()));
  } catch (const Error& e) {
    // Exceptions outside the Exception family, such as asyncio.CancelledError and
    // KeyboardInterrupt, go on to the awaiter, so a cancelled task still ends as cancelled.
    if (!e.matches(PyExc_Exception)) throw;
    co_return e.exc();
  }
  // The awaited result is dropped, so None tells the caller that nothing was raised.
  co_return none();
}

Async raise_it(const Args& a) {
  // The wait comes first, so the exception is thrown from a body that has already been resumed. If
  // aw itself raises, that error wins and exc is not used.
  co_await await(borrow(a[1].ptr()));
  throw Error(borrow(a[0].ptr()));
}

Async return_value_after(const Args& a) {
  co_await await(borrow(a[1].ptr()));
  co_return borrow(a[0].ptr());
}

// Keeps what factory() returns in a local across the await of aw; returns it.
Async hold_across(const Args& a) {
  // factory() runs before the wait begins, so the object exists for the whole suspension and the
  // local is what the result comes from afterwards.
  Held kept(a, call(a[0]));
  co_await await(borrow(a[1]));
  co_return kept;
}

// the runtime's speed layer: "generic" or "cpython-3.X"
object layer_name(const Args&) { return steal(PyUnicode_FromString(vrt::speed_layer())); }

// (coroutine objects, await iterators, body frames) kept for reuse
object cached(const Args&) {
  const auto n = cached_objects();
  // The n format reads a Py_ssize_t from the variable arguments, where no conversion takes place,
  // so each count is cast to exactly that type.
  return steal(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(n[0]), static_cast<Py_ssize_t>(n[1]),
                             static_cast<Py_ssize_t>(n[2])));
}

object wide(const Args& a) {
  // Keyword-only arguments follow the positional ones in the argument array: a to d are 0 to 3,
  // and e to g are 4 to 6.
  return steal(PyTuple_Pack(7, a[0].ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(), a[6].ptr()));
}

object kwonly(const Args& a) { return borrow(a[0].ptr()); }

// Awaits every awaitable of an iterable in turn; returns the list of results.
Async await_each(const Args& a) {
  object results = steal(PyList_New(0));
  object it = steal(PyObject_GetIter(a[0].ptr()));
  // PyIter_Next returns a new reference, which steal() takes over below. The next item is drawn
  // only after the previous one has been awaited, so a generator passed in advances in step with
  // the results.
  while (PyObject* item = PyIter_Next(it.ptr())) {
    object value = co_await await(steal(item));
    // PyList_Append takes a reference of its own, so value can be released at the end of each
    // round.
    if (PyList_Append(results.ptr(), value.ptr()) < 0) throw_current();
  }
  // A null from PyIter_Next means either the end or a failure in the iterator. Without this check
  // a failing iterator would pass for a short list.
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
  // The class comes from the function's owner, not from type(a[0]). With the latter, an instance
  // of a further subclass would find this same method again and recurse without end.
  object base = call(handle(reinterpret_cast<PyObject*>(&PySuper_Type)), a.owner(), a[0]);
  object inner = call_method(base, kMethodName, a[1]);
  object tag = steal(PyUnicode_FromString("child"));
  // With Probe's method as the parent, ProbeChild().method(5) gives ("child", (obj, 5)), which
  // shows both that the override ran and that self reached the parent.
  return steal(PyTuple_Pack(2, tag.ptr(), inner.ptr()));
}

object method(const Args& a) { return steal(PyTuple_Pack(2, a[0].ptr(), a[1].ptr())); }

Async amethod(const Args& a) { co_return steal(PyTuple_Pack(2, a[0].ptr(), a[1].ptr())); }

constexpr const char* kPlainDoc = "Return the four arguments.";
// obj.method(arg) repeated n times (call-overhead measurements)
object call_repeatedly(const Args& a) {
  static const Name kMethod{"method"};
  const long n = PyLong_AsLong(a[2].ptr());
  // -1 is also a legitimate value, so only the pair of -1 and a pending exception means failure. A
  // count of zero or less makes no calls.
  if (n == -1 && PyErr_Occurred()) throw_current();
  for (long i = 0; i < n; ++i) call_method(a[0], kMethod, a[1]);
  return none();
}

// the same through the binding library's own call path (attr() + operator())
object call_repeatedly_binding(const Args& a) {
  const long n = PyLong_AsLong(a[2].ptr());
  if (n == -1 && PyErr_Occurred()) throw_current();
  // The loop and the count rules match call_repeatedly, so the two can be timed against each other
  // with the same arguments.
  for (long i = 0; i < n; ++i) a[0].attr("method")(a[1]);
  return none();
}

// obj.method(arg) and obj.method(arg, key=...) through the runtime's method
// calls; one name for all objects, so the methods it remembers are shared.
const Name kSharedMethod{"method"};
object call_method_once(const Args& a) { return call_method(a[0], kSharedMethod, a[1]); }
object call_method_kw_once(const Args& a) {
  static const KwNames kw{"key"};
  // The names in kw belong to the last values passed: a[2] goes out as key=, while a[1] stays
  // positional.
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
  // An integer that does not fit a long long ends here too, as an OverflowError, and is not cut
  // short.
  if (n == -1 && PyErr_Occurred()) throw_current();
  object edges = kEdges(a[0], a[1], a[2]);
  object count = kCount(n, a[0]);
  return steal(PyTuple_Pack(2, edges.ptr(), count.ptr()));
}

const FunctionDef kJoinTexts{.name = "join_texts", .positional = {{"a"}, {"b"}, {"c"}, {"n"}}, .sync = join_texts};
const FunctionDef kCallRepeatedly{
    .name = "call_repeatedly", .positional = {{"obj"}, {"arg"}, {"n"}}, .sync = call_repeatedly};
const FunctionDef kCallRepeatedlyBinding{
    .name = "call_repeatedly_binding", .positional = {{"obj"}, {"arg"}, {"n"}}, .sync = call_repeatedly_binding};
const FunctionDef kCallMethodOnce{.name = "call_method", .positional = {{"obj"}, {"arg"}}, .sync = call_method_once};
const FunctionDef kCallMethodKwOnce{
    .name = "call_method_kw", .positional = {{"obj"}, {"arg"}, {"key"}}, .sync = call_method_kw_once};
const FunctionDef kGetValue{.name = "get_value", .positional = {{"obj"}}, .sync = get_value};
const FunctionDef kSetValue{.name = "set_value", .positional = {{"obj"}, {"v"}}, .sync = set_value};
const FunctionDef kReadRepeatedly{.name = "read_repeatedly", .positional = {{"obj"}, {"n"}}, .sync = read_repeatedly};

// The functions read their arguments by index, so the order of these lists is part of the
// contract: positional names first, then keyword-only ones.
const FunctionDef kPlain{.name = "plain",
                         .positional = {{"a", "int"}, {"b"}},
                         .kwonly = {{"c", "Dict[str, Any]"}, {"d"}},
                         .returns = "Tuple[Any, ...]",
                         .doc = kPlainDoc,
                         .sync = plain};
const FunctionDef kLookup{.name = "lookup", .sync = lookup};
const FunctionDef kViaAsyncToSync{
    .name = "via_async_to_sync", .positional = {{"fn"}, {"x"}}, .sync = via_async_to_sync};
const FunctionDef kIdent{.name = "ident", .positional = {{"x"}}, .returns = "Any", .async = ident};
const FunctionDef kAwaitOne{.name = "await_one", .positional = {{"aw"}}, .async = await_one};
const FunctionDef kAwaitTwo{.name = "await_two", .positional = {{"a"}, {"b"}}, .async = await_two};
const FunctionDef kCatch{.name = "catch_exception", .positional = {{"aw"}}, .async = catch_exception};
const FunctionDef kRaise{.name = "raise_after", .positional = {{"exc"}, {"aw"}}, .async = raise_it};
const FunctionDef kReturnAfter{.name = "return_after", .positional = {{"value"}, {"aw"}}, .async = return_value_after};
const FunctionDef kHoldAcross{.name = "hold_across", .positional = {{"factory"}, {"aw"}}, .async = hold_across};
const FunctionDef kCached{.name = "cached_objects", .sync = cached};
const FunctionDef kSpeedLayer{.name = "speed_layer", .sync = layer_name};
const FunctionDef kWide{
    .name = "wide", .positional = {{"a"}, {"b"}, {"c"}, {"d"}}, .kwonly = {{"e"}, {"f"}, {"g"}}, .sync = wide};
const FunctionDef kKwOnly{.name = "kwonly", .kwonly = {{"k"}}, .sync = kwonly};
const FunctionDef kAwaitEach{.name = "await_each", .positional = {{"aws"}}, .async = await_each};
// The true flag makes None the default, so opt(1) returns (1, None, None).
const FunctionDef kOpt{
    .name = "opt", .positional = {{"a"}, {"b", nullptr, true}}, .kwonly = {{"c", nullptr, true}}, .sync = opt};
// The check is separate from the coroutine body, so a wrong argument fails at the call and not at
// the first await.
const FunctionDef kChecked{
    .name = "checked", .positional = {{"mapping", "Dict[str, Any]"}}, .async = checked, .check = check_dict};
const FunctionDef kChildMethod{.name = "method", .positional = {{"self"}, {"x"}}, .sync = child_method};
const FunctionDef kMethod{.name = "method", .positional = {{"self"}, {"x"}}, .returns = "None", .sync = method};
const FunctionDef kAMethod{.name = "amethod", .positional = {{"self"}, {"x"}}, .async = amethod};

void module_body(ModuleBuilder& b) {
  object two = steal(PyLong_FromLong(2));
  object four = steal(PyLong_FromLong(4));
  object defaults = steal(PyTuple_Pack(1, two.ptr()));
  object kwdefaults = steal(PyDict_New());
  if (PyDict_SetItemString(kwdefaults.ptr(), "d", four.ptr()) < 0) throw_current();
  // The defaults tuple belongs to the last positional parameters, so b is 2 and d is 4: plain(1,
  // c=3) returns (1, 2, 3, 4).
  b.def(kPlain, defaults, kwdefaults);
  object seven = steal(PyLong_FromLong(7));
  object wide_defaults = steal(PyTuple_Pack(1, four.ptr()));
  object wide_kwdefaults = steal(PyDict_New());
  if (PyDict_SetItemString(wide_kwdefaults.ptr(), "g", seven.ptr()) < 0) throw_current();
  // Here d defaults to 4 and g to 7, so wide(1, 2, 3, e=5, f=6) returns the numbers 1 to 7 in
  // order.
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
  b.def(kHoldAcross);
  b.def(kCached);
  b.def(kSpeedLayer);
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
  // The class object is kept because ProbeChild takes it as its base, which fixes the order of the
  // two definitions.
  object probe = b.def_class("Probe", handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), {&kMethod, &kAMethod});
  b.def_class("ProbeChild", probe, {&kChildMethod});
}

ModuleSlots<module_body> module_slots;
// The interpreter keeps a pointer to this definition and its slots, so both need static storage.
// The state size is 0 because initialization through slots rejects a negative one.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora_train._testing.vrt_probe", nullptr, 0, nullptr,
                          module_slots.slots};

}  // namespace

// Only the definition is returned here. The import system creates the module from it and then runs
// the slots, so an error in module_body surfaces as a failed import.
PyMODINIT_FUNC PyInit_vrt_probe() { return PyModuleDef_Init(&module_def); }
