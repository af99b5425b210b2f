// Which bytes of a 16-byte block belong to a small set of bytes: the one test
// behind every scan that looks for bytes to escape or to stop at.
#pragma once

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tev {

struct ByteSet {
  bool controls = false;         // the bytes below 0x20 ...
  std::string_view butControls;  // ... other than these
  std::string_view bytes;        // and these
  bool high = false;             // and those from 0x80 up

  static constexpr ByteSet Of(std::string_view bytes) { return {false, {}, bytes, false}; }
  static constexpr ByteSet Controls(std::string_view but = {}) { return {true, but, {}, false}; }
  constexpr ByteSet Plus(std::string_view more) const { return {controls, butControls, more, high}; }
  constexpr ByteSet PlusHigh() const { return {controls, butControls, bytes, true}; }
};

#if defined(__SSE2__)
// The bytes of v that are in set as 0xFF, the others as 0. The sets are
// constants, so each loop below unrolls into a compare per byte named.
inline __m128i BytesIn(__m128i v, const ByteSet& set) {
  __m128i hit = _mm_setzero_si128();
  if (set.controls) {
    // v <= 0x1F, unsigned: the minimum of the two is v itself.
    hit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    for (char c : set.butControls) hit = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)), hit);
  }
  for (char c : set.bytes) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  if (set.high) hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_setzero_si128()));
  return hit;
}

// Bit i set when byte i of the 16 at p is in set.
inline unsigned BlockMask(const char* p, const ByteSet& set) {
  return static_cast<unsigned>(_mm_movemask_epi8(BytesIn(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), set)));
}
#endif

}  // namespace tev
