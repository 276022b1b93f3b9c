// Typed call layer over OpenCV, reached through the module global `cv2`.
#pragma once

#include "collaborators/core_library.hpp"

namespace collab {

// A cv2.VideoWriter.
class VideoWriter : public Ref {
 public:
  using Ref::Ref;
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
    vrt::call_method(obj_, N::putText, img, text, org, font_face, font_scale, color, thickness);
  }
  // cv2.cvtColor(src, code)
  object cvt_color(handle src, handle code) const { return vrt::call_method(obj_, N::cvtColor, src, code); }
  // cv2.VideoWriter_fourcc(c1, c2, c3, c4)
  object fourcc(handle c1, handle c2, handle c3, handle c4) const {
    return vrt::call_method(obj_, N::VideoWriter_fourcc, c1, c2, c3, c4);
  }
  // cv2.VideoWriter(filename, fourcc, fps, frame_size)
  VideoWriter video_writer(handle filename, handle fourcc, handle fps, handle frame_size) const {
    return VideoWriter(vrt::call_method(obj_, N::VideoWriter, filename, fourcc, fps, frame_size));
  }
};

}  // namespace collab
