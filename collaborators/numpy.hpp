// Typed call layer over NumPy, reached through the module global `np`.
#pragma once

#include "collaborators/core_library.hpp"

namespace collab {

class Numpy : public Ref {
 public:
  explicit Numpy(const Args& a) : Ref(a.global(N::np)) {}
  bool is_ndarray(handle obj) const { return vrt::isinstance(obj, vrt::getattr(obj_, N::ndarray)); }
  // np.array2string(array, separator=",")
  object array2string_commas(handle array) const {
    static const vrt::KwNames kw{"separator"};
    static const vrt::Name comma{","};
    return vrt::call_method_kw(obj_, N::array2string, kw, array, comma);
  }
  object attr(const vrt::Name& name) const { return vrt::getattr(obj_, name); }
  // np.zeros(shape, dtype=np.uint8)
  object zeros_uint8(handle shape) const {
    static const vrt::KwNames kw{"dtype"};
    return vrt::call_method_kw(obj_, N::zeros, kw, shape, attr(N::uint8));
  }
  // np.<reduction>(values), e.g. N::mean; numpy's defaults (no axis)
  object reduce(const vrt::Name& reduction, handle values) const { return vrt::call_method(obj_, reduction, values); }
};

// <numpy value>.astype(float)
inline object as_float(handle value) {
  return vrt::call_method(value, N::astype, reinterpret_cast<PyObject*>(&PyFloat_Type));
}

}  // namespace collab
