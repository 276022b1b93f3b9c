// Building a module namespace the way a Python module body would: imports,
// functions bound to the module's globals, and classes made by the metaclass.
#pragma once

#include <initializer_list>
#include <vector>

#include "vrt/coroutine.hpp"
#include "vrt/function.hpp"

namespace vrt {

// Creates the module object; refuses a second initialisation in the process
// and any initialisation outside the main interpreter.
PyObject* create_module(PyModuleDef* def) noexcept;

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
