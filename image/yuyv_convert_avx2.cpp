// AVX2 path of the YUYV to BGRA conversion. This file alone is compiled with -mavx2 (x86-64
// builds); its functions run only after cpu_has_avx2() said yes, so the program as a whole still
// runs on processors without AVX2. Everything here apart from the entry point has internal
// linkage, so no AVX2 code can stand in for a function used elsewhere.

#include "image/yuyv_kernels.h"

#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include "image/yuyv_x86_math.h"

namespace yuyv_detail {
namespace {

struct Avx2 {
    using Vec = __m256i;
    static Vec splat16(short v) { return _mm256_set1_epi16(v); }
    static Vec splat32(int v) { return _mm256_set1_epi32(v); }
    static Vec bit_and(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    static Vec bit_or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    static Vec add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm256_mullo_epi16(a, b); }
    static Vec shift_right16_by8(Vec a) { return _mm256_srli_epi16(a, 8); }
    static Vec arith_shift_right16_by8(Vec a) { return _mm256_srai_epi16(a, 8); }
    static Vec shift_left32_by16(Vec a) { return _mm256_slli_epi32(a, 16); }
    static Vec shift_right32_by16(Vec a) { return _mm256_srli_epi32(a, 16); }
};

// Pairs [first, first + 16): 64 input bytes, 128 output bytes. All loads precede all stores.
// Packing and unpacking work within 128-bit lanes, so the four results hold pixels
// [0-3 | 8-11], [4-7 | 12-15], [16-19 | 24-27], [20-23 | 28-31]; the final lane permutes put
// them back in order.
void avx2_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t first) {
    const std::uint8_t* in = src + first * 4;
    std::uint8_t* out = dst + first * 8;
    const auto lo = convert_groups<Avx2>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    const auto hi = convert_groups<Avx2>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)));
    const __m256i b = _mm256_packus_epi16(lo.b, hi.b);
    const __m256i g = _mm256_packus_epi16(lo.g, hi.g);
    const __m256i r = _mm256_packus_epi16(lo.r, hi.r);
    const __m256i a = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i bg_lo = _mm256_unpacklo_epi8(b, g);
    const __m256i bg_hi = _mm256_unpackhi_epi8(b, g);
    const __m256i ra_lo = _mm256_unpacklo_epi8(r, a);
    const __m256i ra_hi = _mm256_unpackhi_epi8(r, a);
    const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, ra_lo);
    const __m256i p1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);
    const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, ra_hi);
    const __m256i p3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);
    auto* store = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(store, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(store + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(store + 2, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(store + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

}  // namespace

void yuyv_to_bgra_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    convert_by_blocks<16, avx2_block>(src, dst, pixels);
}

}  // namespace yuyv_detail

#endif
