// The core library's async_util.async_to_sync: how every public synchronous
// method runs its asynchronous twin (looked up as the module global
// `async_util` when the call runs, so patching it takes effect).
#pragma once

#include "vrt/function.hpp"

namespace collab {

using vrt::Args;
using vrt::handle;
using vrt::object;

// async_util.async_to_sync(fn)
inline object async_to_sync(const Args& a, handle fn) {
  static const vrt::Name kAsyncUtil{"async_util"};
  static const vrt::Name kAsyncToSync{"async_to_sync"};
  return vrt::call_method(a.global(kAsyncUtil), kAsyncToSync, fn);
}

// async_util.async_to_sync(fn)(*args)
template <class... A>
object run_sync(const Args& a, handle fn, const A&... args) {
  return vrt::call(async_to_sync(a, fn), args...);
}

template <class... A>
object run_sync_kw(const Args& a, handle fn, const vrt::KwNames& kw, const A&... args) {
  return vrt::call_kw(async_to_sync(a, fn), kw, args...);
}

// The same for a bound method of `self` (a[0]).
template <class... A>
object run_method_sync(const Args& a, const vrt::Name& method, const A&... args) {
  return run_sync(a, vrt::getattr(a[0], method), args...);
}

template <class... A>
object run_method_sync_kw(const Args& a, const vrt::Name& method, const vrt::KwNames& kw, const A&... args) {
  return run_sync_kw(a, vrt::getattr(a[0], method), kw, args...);
}

}  // namespace collab
