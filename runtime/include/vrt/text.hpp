// Texts joined from fixed pieces and the text form of values, as f-strings
// build them.
#pragma once

#include <cstddef>
#include <type_traits>

#include "vrt/errors.hpp"

namespace vrt {

namespace detail {

// The text form of a value for Text: str(obj), or an integer's decimal digits.
object text_of(handle obj);
object text_of(long long v);
template <class T>
  requires std::is_integral_v<T>
object text_of(T v) {
  return text_of(static_cast<long long>(v));
}

}  // namespace detail

// A text joined from fixed pieces and the text form (str()) of values, as an
// f-string builds it: each "{}" of the pattern takes the next value (an
// object, or an integer in decimal digits). The pieces are made once.
class Text {
 public:
  static constexpr std::size_t kMaxValues = 8;

  constexpr explicit Text(const char* pattern) noexcept : pattern_(pattern) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  template <class... A>
  object operator()(const A&... values) const {
    static_assert(sizeof...(A) <= kMaxValues);
    object texts[sizeof...(A) + 1] = {detail::text_of(values)...};
    return join(texts, sizeof...(A));
  }

 private:
  object join(const object* texts, std::size_t n) const;
  const char* pattern_;
  mutable PyObject* pieces_[kMaxValues + 1] = {};  // kept for the life of the process
  mutable std::size_t count_ = 0;                  // placeholders in the pattern, once split
  mutable bool split_ = false;
};

}  // namespace vrt
