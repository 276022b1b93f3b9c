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

// async_util.async_to_sync(fn)(*args): how every public synchronous method
// runs its asynchronous twin.
object async_to_sync(const Args& a, handle fn);

template <class... A>
object run_sync(const Args& a, handle fn, const A&... args) {
  return call(async_to_sync(a, fn), args...);
}

template <class... A>
object run_sync_kw(const Args& a, handle fn, const KwNames& kw, const A&... args) {
  return call_kw(async_to_sync(a, fn), kw, args...);
}

// The same for a bound method of `self` (a[0]).
template <class... A>
object run_method_sync(const Args& a, const Name& method, const A&... args) {
  return run_sync(a, getattr(a[0], method), args...);
}

template <class... A>
object run_method_sync_kw(const Args& a, const Name& method, const KwNames& kw, const A&... args) {
  return run_sync_kw(a, getattr(a[0], method), kw, args...);
}

}  // namespace vrt
