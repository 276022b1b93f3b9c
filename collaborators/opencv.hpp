// Typed call layer over OpenCV, reached through the module global `cv2`.
#pragma once

#include <cstring>

#include "collaborators/core_library.hpp"

namespace collab {

// OpenCV takes text as UTF-8. Characters UTF-8 cannot encode (lone
// surrogates) become "?"; any other text is passed on as it is.
inline object utf8_text(handle text) {
  if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return vrt::borrow(text);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vrt::throw_current();
  PyErr_Clear();
  object encoded = vrt::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
  return vrt::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), nullptr));
}

inline const vrt::Text kMsgPathNotUtf8{"Video file path cannot be encoded as UTF-8: {}"};
inline const vrt::Text kMsgPathWithNul{"Video file path contains a null character: {}"};

// OpenCV reads a file name as UTF-8 up to its first NUL: a text path that
// UTF-8 cannot encode, or that holds a NUL, is refused with a ValueError
// naming it. Other values are left to OpenCV.
inline void check_file_name(handle filename) {
  if (!PyUnicode_Check(filename.ptr())) return;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(filename.ptr(), &size);
  if (utf8 == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vrt::throw_current();
    object cause = vrt::fetch_exception();
    object refusal = vrt::call(handle(PyExc_ValueError), kMsgPathNotUtf8(vrt::steal(PyObject_Repr(filename.ptr()))));
    PyException_SetCause(refusal.ptr(), cause.release().ptr());
    throw vrt::Error(std::move(refusal));
  }
  if (std::strlen(utf8) != static_cast<std::size_t>(size)) {
    vrt::raise(PyExc_ValueError, kMsgPathWithNul(vrt::steal(PyObject_Repr(filename.ptr()))));
  }
}

// A cv2.VideoWriter.
class VideoWriter : public Ref {
 public:
  using Ref::Ref;
  bool is_opened() const { return vrt::truthy(vrt::call_method(obj_, N::isOpened)); }
  void write(handle frame) const { vrt::call_method(obj_, N::write, frame); }
  void release() const { vrt::call_method(obj_, N::release); }
};

class OpenCV : public Ref {
 public:
  explicit OpenCV(const Args& a) : Ref(a.global(N::cv2)) {}
  object font_hershey_simplex() const { return vrt::getattr(obj_, N::FONT_HERSHEY_SIMPLEX); }
  object color_rgb2bgr() const { return vrt::getattr(obj_, N::COLOR_RGB2BGR); }
  // cv2.putText(img, text, org, font_face, font_scale, color, thickness); draws into img
  void put_text(handle img, handle text, handle org, handle font_face, handle font_scale, handle color,
                handle thickness) const {
    object drawn = PyUnicode_Check(text.ptr()) ? utf8_text(text) : vrt::borrow(text);
    vrt::call_method(obj_, N::putText, img, drawn, org, font_face, font_scale, color, thickness);
  }
  // cv2.cvtColor(src, code)
  object cvt_color(handle src, handle code) const { return vrt::call_method(obj_, N::cvtColor, src, code); }
  // cv2.VideoWriter_fourcc(c1, c2, c3, c4)
  object fourcc(handle c1, handle c2, handle c3, handle c4) const {
    return vrt::call_method(obj_, N::VideoWriter_fourcc, c1, c2, c3, c4);
  }
  // cv2.VideoWriter(filename, fourcc, fps, frame_size), for a file name OpenCV can take
  VideoWriter video_writer(handle filename, handle fourcc, handle fps, handle frame_size) const {
    check_file_name(filename);
    return VideoWriter(vrt::call_method(obj_, N::VideoWriter, filename, fourcc, fps, frame_size));
  }
};

}  // namespace collab
