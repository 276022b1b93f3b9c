// C++20 coroutines as Python coroutine objects. A body is a C++ coroutine
// returning `Async`; inside it `co_await Awaitable(obj)` delegates to any
// Python awaitable exactly like `yield from obj.__await__()`.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>

#include "vrt/function.hpp"

namespace vrt {

class Awaitable;

class Async {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // Runs first thing when the body is resumed: a `throw()` into a coroutine
  // that has not started raises at its top.
  struct Start {
    promise_type* promise = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Handle h) noexcept { promise = &h.promise(); }
    void await_resume();
  };

  struct promise_type {
    object result;
    object error;                  // exception object the body ended with
    object yielded;                // value the current delegate yielded
    object start_error;            // exception to raise at the top of the body
    Awaitable* current = nullptr;  // the awaiter delegating to an iterator
    const Args* args = nullptr;    // the call the body runs for (its traceback frame)

    Async get_return_object() noexcept { return Async(Handle::from_promise(*this)); }
    Start initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(object value) noexcept { result = std::move(value); }
    void unhandled_exception();

    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
  };

  explicit Async(Handle h) noexcept : handle_(h) {}
  Async(Async&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }
  Handle release() noexcept {
    Handle h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  Handle handle_;
};

// co_await Awaitable(obj): awaits any Python awaitable.
class Awaitable {
 public:
  explicit Awaitable(object awaitable) noexcept : iter_(std::move(awaitable)) {}
  Awaitable(Awaitable&&) noexcept = default;
  ~Awaitable() {
    // A thread that the interpreter ends at exit unwinds without the GIL:
    // the delegate, still running in it, is left alone.
    if ((iter_ || result_ || error_) && !PyGILState_Check()) {
      iter_.release();
      result_.release();
      error_.release();
    }
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(Async::Handle h);
  object await_resume();

  // The iterator being delegated to while suspended.
  handle delegate() const noexcept { return iter_; }

 private:
  friend struct CoroObject;
  object iter_;  // the awaitable, then its iterator
  object result_;
  object error_;
  const Args* call_ = nullptr;  // the awaiting body's call
};

inline Awaitable await(object awaitable) noexcept { return Awaitable(std::move(awaitable)); }

// The iterator that `await obj` delegates to, with the interpreter's errors.
object awaitable_iter(handle obj);

// How many freed coroutine objects, await iterators and body frames are kept
// for reuse; all are released when the interpreter finalises.
std::array<std::size_t, 3> cached_objects() noexcept;

}  // namespace vrt
