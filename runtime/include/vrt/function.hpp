// Native functions that look and bind like Python functions: a real code
// object, text annotations, defaults, descriptor binding and vectorcall.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vrt/core.hpp"

namespace vrt {

class Async;
class Held;
struct FunctionObject;

inline constexpr std::size_t kMaxParams = 8;

// The bound arguments of one call, in parameter order, plus the function
// being called (for its module globals). For coroutines the arguments live
// in the coroutine object for as long as the body runs.
class Args {
 public:
  Args() = default;
  ~Args() {
    if (!borrowed_) clear();
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  handle operator[](std::size_t i) const noexcept { return handle(slots_[i]); }

  // Looks `name` up in the function's module globals, then in builtins,
  // when the code runs (as LOAD_GLOBAL does).
  object global(const Name& name) const;

  handle function() const noexcept { return handle(function_); }

  // The class the method was defined in (what `super()` starts after).
  handle owner() const noexcept;

  // Puts this call's frame at the head of `exc`'s traceback, as the
  // interpreter does when an exception enters a frame; once per exception
  // and call. Never fails: without memory for the entry the traceback stays.
  void traceback_here(handle exc) const noexcept;

  template <class V>
  int traverse(V&& visit) const;
  // Drops the argument values (and the traceback frame) and keeps the function.
  void clear_values() noexcept {
    for (PyObject*& o : slots_) {
      if (!borrowed_) Py_XDECREF(o);
      o = nullptr;
    }
    if (frame_) frame_ = object();
  }
  void clear() noexcept {
    clear_values();
    if (!borrowed_) Py_XDECREF(function_);
    function_ = nullptr;
  }

 private:
  friend struct FunctionObject;
  friend class Held;
  // A synchronous call whose arguments are exactly the caller's positional
  // ones borrows them, and the function, for the call's duration (the caller
  // holds them until it returns); otherwise every reference is owned.
  Args(PyObject* function, PyObject* const* args, std::size_t n) noexcept : function_(function), borrowed_(true) {
    // unrolled: a loop of at most kMaxParams would become a call of memcpy
    static_assert(kMaxParams == 8);
    switch (n) {
      case 8:
        slots_[7] = args[7];
        [[fallthrough]];
      case 7:
        slots_[6] = args[6];
        [[fallthrough]];
      case 6:
        slots_[5] = args[5];
        [[fallthrough]];
      case 5:
        slots_[4] = args[4];
        [[fallthrough]];
      case 4:
        slots_[3] = args[3];
        [[fallthrough]];
      case 3:
        slots_[2] = args[2];
        [[fallthrough]];
      case 2:
        slots_[1] = args[1];
        [[fallthrough]];
      case 1:
        slots_[0] = args[0];
        [[fallthrough]];
      default:
        break;
    }
  }
  PyObject* slots_[kMaxParams] = {};
  PyObject* function_ = nullptr;
  bool borrowed_ = false;
  mutable object frame_;          // made when the first exception enters the call
  mutable Held* held_ = nullptr;  // the body's locals that the collector sees
};

// A local of a body that keeps a reference across suspensions: the collector
// sees it through the coroutine (which clears it with the body), as it sees a
// Python frame's locals. In a synchronous body it is a plain local.
// A suspended body keeps no other reference: an awaited call whose arguments
// make temporaries is made in a statement of its own (`Awaitable x = f(g());
// co_await x;`), so that only the awaited object outlives it.
class Held : public object {
 public:
  explicit Held(const Args& call, object value = object()) noexcept
      : object(std::move(value)), call_(call), next_(call.held_) {
    call.held_ = this;
  }
  ~Held() {
    for (Held** p = &call_.held_; *p != nullptr; p = &(*p)->next_) {
      if (*p == this) {
        *p = next_;
        break;
      }
    }
  }
  Held(const Held&) = delete;
  // Assigning takes the value; each local keeps its own place in the call.
  Held& operator=(const Held& other) noexcept { return *this = object(other); }
  Held& operator=(Held&& other) noexcept { return *this = object(std::move(other)); }
  Held& operator=(object value) noexcept {
    object::operator=(std::move(value));
    return *this;
  }

 private:
  friend class Args;
  const Args& call_;
  Held* next_;
};

// unpack<N> into locals held by the body, as `x, y = seq` binds a frame's locals:
// `auto [x, y] = unpack_held<2>(a, seq);`
template <std::size_t N>
std::array<Held, N> unpack_held(const Args& call, handle seq) {
  std::array<object, N> values = unpack<N>(seq);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Held, N>{Held(call, std::move(values[I]))...};
  }(std::make_index_sequence<N>{});
}

template <class V>
int Args::traverse(V&& visit) const {
  for (PyObject* o : slots_) {
    if (int r = visit(o)) return r;
  }
  for (const Held* h = held_; h != nullptr; h = h->next_) {
    if (int r = visit(h->ptr())) return r;
  }
  if (int r = visit(frame_.ptr())) return r;
  return visit(function_);
}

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
