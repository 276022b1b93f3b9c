// Building a module namespace the way a Python module body would: imports,
// functions bound to the module's globals, and classes made by the metaclass.
#pragma once

#include <initializer_list>
#include <vector>

#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace vrt {

class ModuleBuilder;
using ModuleBody = void (*)(ModuleBuilder&);

// Multi-phase initialisation, once per process and in the main interpreter
// only: both phases refuse anything else with ImportError. The module counts
// as initialised from the start of its body, and again as not initialised
// when the body fails, so that a later import can succeed.
PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept;
int run_module(PyObject* module, ModuleBody body);

template <ModuleBody Body>
int exec_module(PyObject* module) {
  return run_module(module, Body);
}

// The slots of a module whose body is `Body`.
template <ModuleBody Body>
struct ModuleSlots {
  PyModuleDef_Slot slots[4] = {{Py_mod_create, reinterpret_cast<void*>(&create_module)},
                               {Py_mod_exec, reinterpret_cast<void*>(&exec_module<Body>)},
#if PY_VERSION_HEX >= 0x030C0000
                               {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                               {0, nullptr}};
};

class ModuleBuilder {
 public:
  explicit ModuleBuilder(handle module);

  // from <module> import <names...>
  void import_from(const char* module, std::initializer_list<const char*> names);
  // import <dotted> as <alias>
  void import_as(const char* dotted, const char* alias);
  void set(const char* name, handle value);
  object get(const char* name) const;

  // def <name>(...) at module level.
  object def(const FunctionDef& fn, handle defaults = handle(), handle kwdefaults = handle());

  // class <name>(<base>): with the methods in order; no docstring, no data.
  object def_class(const char* name, handle base, const std::vector<const FunctionDef*>& methods);

 private:
  object module_;
  object globals_;
};

}  // namespace vrt
