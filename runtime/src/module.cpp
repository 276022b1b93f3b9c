/*
 * Creates native modules, runs their bodies, and gives those bodies the operations that fill the
 * module's globals. A definition is checked when its module is created and again when it is run,
 * but it is marked only in the run step, both in a static table and in the interpreter's state
 * dict. Both marks are set before the body starts and taken back if it fails. The body works
 * through a ModuleBuilder, whose methods report errors by throwing; run_module turns a failed body
 * into -1 with the Python error set.
 */
#include "vrt/module.hpp"

#include <string>

namespace vrt {

namespace {
constexpr std::size_t kMaxModules = 8;
PyModuleDef* initialised[kMaxModules] = {};

bool marked(PyModuleDef* def) noexcept {
  for (PyModuleDef* d : initialised) {
    if (d == def) return true;
  }
  return false;
}

void unmark(PyModuleDef* def) noexcept {
  for (PyModuleDef*& d : initialised) {
    // An emptied slot can be taken again by a later run_module.
    if (d == def) d = nullptr;
  }
}

// The key that marks `def` in the interpreter's own state: a second copy of
// the shared library (with statics of its own) is refused too.
object state_key(PyModuleDef* def) noexcept {
  return py::reinterpret_steal<object>(PyUnicode_FromFormat("velmora native module %s", def->m_name));
}

// 1 when `def` may be initialised here, 0 with ImportError set when not, -1
// on other errors.
int may_initialise(PyModuleDef* def, PyObject** state, object& key) noexcept {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "%s can only be imported in the main interpreter", def->m_name);
    return 0;
  }
  *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (*state == nullptr) {
    // The dict call may return null without an exception, and callers rely on an error being set
    // for every result below 1.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "no interpreter state for native modules");
    return -1;
  }
  key = state_key(def);
  if (!key) return -1;
  const int seen = PyDict_Contains(*state, key.ptr());
  if (seen < 0) return -1;
  // The dict key catches a second copy of the library, while the static table still refuses after
  // the interpreter is finalised and started again with a fresh dict.
  if (seen != 0 || marked(def)) {
    PyErr_Format(PyExc_ImportError, "%s cannot be initialised more than once per process", def->m_name);
    return 0;
  }
  return 1;
}

}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept {
  PyObject* state = nullptr;
  object key;
  if (may_initialise(def, &state, key) <= 0) return nullptr;
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  // The module has no definition attached yet: CPython's multi-phase import adds it after
  // creation, and run_module depends on finding it there.
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

int run_module(PyObject* module, ModuleBody body) {
  PyModuleDef* def = PyModule_GetDef(module);
  if (def == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native module without a definition");
    return -1;
  }
  PyObject* state = nullptr;
  object key;
  if (may_initialise(def, &state, key) <= 0) return -1;
  bool slot = false;
  for (PyModuleDef*& d : initialised) {
    if (d == nullptr) {
      d = def;
      slot = true;
      break;
    }
  }
  // Nothing has been marked at this point, so there is nothing to undo.
  if (!slot) {
    PyErr_SetString(PyExc_ImportError, "too many native modules");
    return -1;
  }
  // Marking before the body runs means that a nested attempt to initialise the same definition is
  // refused.
  if (PyDict_SetItem(state, key.ptr(), Py_True) < 0) {
    unmark(def);
    return -1;
  }
  PyObject* r = guarded([&] {
    ModuleBuilder b(module);
    body(b);
    return none();
  });
  if (r != nullptr) {
    Py_DECREF(r);
    return 0;
  }
  // a failed body leaves nothing marked: the import can be tried again
  Error e = Error::fetch();
  // The body's error is held in `e` during the cleanup, so a failed delete can be cleared without
  // losing it.
  unmark(def);
  if (PyDict_DelItem(state, key.ptr()) < 0) PyErr_Clear();
  e.restore();
  return -1;
}

ModuleBuilder::ModuleBuilder(handle module)
    : module_(borrow(module.ptr())), globals_(borrow(PyModule_GetDict(module.ptr()))) {
  init_types();
}

void ModuleBuilder::set(const char* name, handle value) {
  if (PyDict_SetItemString(globals_.ptr(), name, value.ptr()) < 0) throw_current();
}

object ModuleBuilder::get(const char* name) const {
  // Only the module's globals are searched, not builtins. The reference is borrowed, and errors
  // inside this lookup are suppressed, so any null becomes NameError.
  PyObject* v = PyDict_GetItemString(globals_.ptr(), name);
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_current();
  }
  return borrow(v);
}

void ModuleBuilder::import_from(const char* module, std::initializer_list<const char*> names) {
  object modname = steal(PyUnicode_FromString(module));
  object fromlist = steal(PyList_New(0));
  for (const char* n : names) {
    object s = steal(PyUnicode_FromString(n));
    if (PyList_Append(fromlist.ptr(), s.ptr()) < 0) throw_current();
  }
  // A non-empty fromlist makes the import return the module named last in the path: for "a.b" it
  // gives a.b, where an empty list would give a. Level 0 makes the import absolute.
  object mod = steal(PyImport_ImportModuleLevelObject(modname.ptr(), globals_.ptr(), nullptr, fromlist.ptr(), 0));
  for (const char* n : names) {
    PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
    if (v == nullptr) {
      // Only a missing attribute leads to the sys.modules fallback, where name "c" from "a.b" is
      // looked up as "a.b.c"; other errors propagate.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
      PyErr_Clear();
      // a submodule that the package does not bind itself
      std::string full = std::string(module) + "." + n;
      PyObject* sys_modules = PyImport_GetModuleDict();
      v = PyDict_GetItemString(sys_modules, full.c_str());
      // The dict gives a borrowed reference, but steal below needs an owned one, as the attribute
      // lookup returns.
      Py_XINCREF(v);
      if (v == nullptr) {
        PyObject* file = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
        if (file == nullptr) PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", n, module, file ? file : Py_None);
        Py_XDECREF(file);
        throw_current();
      }
    }
    object value = steal(v);
    set(n, value);
  }
}

void ModuleBuilder::import_as(const char* dotted, const char* alias) { set(alias, import_module(dotted)); }

object ModuleBuilder::def(const FunctionDef& fn, handle defaults, handle kwdefaults) {
  object f = make_function(fn, globals_, fn.name, defaults, kwdefaults);
  set(fn.name, f);
  return f;
}

object ModuleBuilder::def_class(const char* name, handle base, const std::vector<const FunctionDef*>& methods) {
  object ns = steal(PyDict_New());
  PyObject* modname = PyDict_GetItemString(globals_.ptr(), "__name__");
  if (modname == nullptr) raise(PyExc_SystemError, "module without a name");
  if (PyDict_SetItemString(ns.ptr(), "__module__", modname) < 0) throw_current();
  object qual = steal(PyUnicode_FromString(name));
  if (PyDict_SetItemString(ns.ptr(), "__qualname__", qual.ptr()) < 0) throw_current();
  // Keeps the functions at hand because their owner can be set only once the class exists.
  std::vector<object> functions;
  for (const FunctionDef* m : methods) {
    std::string qualname = std::string(name) + "." + m->name;
    functions.push_back(make_function(*m, globals_, qualname.c_str()));
    if (PyDict_SetItemString(ns.ptr(), m->name, functions.back().ptr()) < 0) throw_current();
  }
  object bases = steal(PyTuple_Pack(1, base.ptr()));
  object cls = call(handle(reinterpret_cast<PyObject*>(&PyType_Type)), qual, bases, ns);
  for (const object& f : functions) set_owner(f, cls);
  set(name, cls);
  return cls;
}

}  // namespace vrt
