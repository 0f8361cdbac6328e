// SSE2 path of the YUYV to BGRA conversion (x86-64 baseline, no special compiler flags).

#include "image/yuyv_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "image/yuyv_x86_math.h"

namespace yuyv_detail {
namespace {

// Operations that convert_groups needs, on eight 16-bit lanes. Add, sub and mul keep just the low
// 16 bits; the split rule's bounds ensure that no sum wraps.
struct Sse2 {
    using Vec = __m128i;
    static Vec splat16(short v) { return _mm_set1_epi16(v); }
    static Vec splat32(int v) { return _mm_set1_epi32(v); }
    static Vec bit_and(Vec a, Vec b) { return _mm_and_si128(a, b); }
    static Vec bit_or(Vec a, Vec b) { return _mm_or_si128(a, b); }
    static Vec add(Vec a, Vec b) { return _mm_add_epi16(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm_mullo_epi16(a, b); }
    static Vec shift_right16_by8(Vec a) { return _mm_srli_epi16(a, 8); }
    // Has to keep the sign, as the remainder can be negative: -4640 becomes -19, where a
    // zero-filling shift would give 237.
    static Vec arith_shift_right16_by8(Vec a) { return _mm_srai_epi16(a, 8); }
    static Vec shift_left32_by16(Vec a) { return _mm_slli_epi32(a, 16); }
    static Vec shift_right32_by16(Vec a) { return _mm_srli_epi32(a, 16); }
};

// Pairs [first, first + 8): 32 input bytes, 64 output bytes. All loads precede all stores.
void sse2_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t first) {
    const std::uint8_t* in = src + first * 4;
    std::uint8_t* out = dst + first * 8;
    const auto lo = convert_groups<Sse2>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    const auto hi = convert_groups<Sse2>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)));
    // Signed lanes saturate to unsigned bytes here, which is the clamp: -277 becomes 0 and 535
    // becomes 255.
    const __m128i b = _mm_packus_epi16(lo.b, hi.b);
    const __m128i g = _mm_packus_epi16(lo.g, hi.g);
    const __m128i r = _mm_packus_epi16(lo.r, hi.r);
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    // Pairing B with G and R with 255 first lets the 16-bit unpacks below emit whole B G R A
    // pixels in picture order.
    const __m128i bg_lo = _mm_unpacklo_epi8(b, g);
    const __m128i bg_hi = _mm_unpackhi_epi8(b, g);
    const __m128i ra_lo = _mm_unpacklo_epi8(r, a);
    const __m128i ra_hi = _mm_unpackhi_epi8(r, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(bg_hi, ra_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(bg_hi, ra_hi));
}

}  // namespace

void yuyv_to_bgra_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    // With 21 pixels, pixel 20 goes first, then one block covers pairs 2 to 9, then pairs 1 and 0
    // follow one by one.
    convert_by_blocks<8, sse2_block>(src, dst, pixels);
}

// Asks the processor at run time, so it belongs in this baseline file, which can run before AVX2
// is known to exist.
bool cpu_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

}  // namespace yuyv_detail

#endif  // __x86_64__
