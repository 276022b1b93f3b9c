// Native functions that look and bind like Python functions: a real code
// object, text annotations, defaults, descriptor binding and vectorcall.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vrt/core.hpp"

namespace vrt {

class Async;
struct FunctionObject;

inline constexpr std::size_t kMaxParams = 8;

// The bound arguments of one call, in parameter order, plus the function
// being called (for its module globals). For coroutines the arguments live
// in the coroutine object for as long as the body runs.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  Args(Args&&) noexcept = default;
  Args& operator=(Args&&) noexcept = default;

  handle operator[](std::size_t i) const noexcept { return slots_[i]; }

  // Looks `name` up in the function's module globals, then in builtins,
  // when the code runs (as LOAD_GLOBAL does).
  object global(const Name& name) const;

  handle function() const noexcept { return function_; }

  // The class the method was defined in (what `super()` starts after).
  handle owner() const noexcept;

  // Puts this call's frame at the head of `exc`'s traceback, as the
  // interpreter does when an exception enters a frame; once per exception
  // and call. Never fails: without memory for the entry the traceback stays.
  void traceback_here(handle exc) const noexcept;

  template <class V>
  int traverse(V&& visit) const {
    for (const object& o : slots_) {
      if (int r = visit(o.ptr())) return r;
    }
    if (int r = visit(frame_.ptr())) return r;
    return visit(function_.ptr());
  }
  // Drops the argument values (and the traceback frame) and keeps the function.
  void clear_values() noexcept {
    for (object& o : slots_) o = object();
    if (frame_) frame_ = object();
  }
  void clear() noexcept {
    clear_values();
    function_ = object();
  }

 private:
  friend struct FunctionObject;
  std::array<object, kMaxParams> slots_;
  object function_;
  mutable object frame_;  // made when the first exception enters the call
};

using SyncImpl = object (*)(const Args&);
using AsyncImpl = Async (*)(const Args&);

struct Param {
  const char* name;
  const char* annotation = nullptr;  // stored as text; nullptr: none
  bool defaults_to_none = false;     // used when no defaults are given at creation
};

// Written with designated initialisers: {.name = "f", .positional = {{"x"}}, .sync = f}.
struct FunctionDef {
  const char* name;
  std::vector<Param> positional;  // positional-or-keyword, `self` included for methods
  std::vector<Param> kwonly;      // keyword-only
  const char* returns = nullptr;  // return annotation text
  const char* doc = nullptr;
  SyncImpl sync = nullptr;
  AsyncImpl async = nullptr;
  // For async functions: runs at call time, before the coroutine exists
  // (argument checks); raises to refuse the call.
  void (*check)(const Args&) = nullptr;
};

// Makes a function object. `defaults` (tuple or None) covers the trailing
// positional parameters and `kwdefaults` (dict or None) the keyword-only ones;
// when not given they come from the parameters marked `defaults_to_none`.
// `def` must outlive the function (a static definition).
object make_function(const FunctionDef& def, handle globals, const char* qualname, handle defaults = handle(),
                     handle kwdefaults = handle());

bool is_function(handle obj) noexcept;

// Records the class a method function was defined in.
void set_owner(handle function, handle cls);

// Ready the function and coroutine types; called once per module.
void init_types();

}  // namespace vrt
