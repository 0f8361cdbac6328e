#include "postproc/float16.h"

#ifdef VISICAM_POSTPROC_F16_HARDWARE

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace kernels::hardware {
namespace {

// Halves per block: one 128-bit load, converted into two (ARM) or one 256-bit (x86) store.
constexpr std::size_t kBlock = 8;
// Exponent bits of a half; all set means infinity or NaN.
constexpr uint16_t kExponent = 0x7C00u;

// The exact rule for a block the instructions must not convert: they quiet a signalling NaN
// (bit 22 set), where the scalar rule keeps the payload as it is.
inline void convert_exactly(const uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = float16_to_float32(src[i]);
}

}  // namespace

#if defined(__x86_64__)

// F16C's instructions are VEX-encoded, so the processor must have them and the system must
// save the 256-bit registers (what the "avx" check adds).
bool float16_conversion_available() {
    static const bool available = [] {
        __builtin_cpu_init();  // in case the first call comes from a static initialiser
        return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    }();
    return available;
}

__attribute__((target("f16c"))) void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n) {
    const __m128i exponent = _mm_set1_epi16(static_cast<short>(kExponent));
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(halves, exponent), exponent);
        if (_mm_movemask_epi8(special) != 0) {
            convert_exactly(src + i, dst + i, kBlock);
            continue;
        }
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(halves));
    }
    convert_exactly(src + i, dst + i, n - i);
}

#elif defined(__aarch64__)

bool float16_conversion_available() {
    return true;  // part of every 64-bit ARM core's Advanced SIMD
}

void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n) {
    const uint16x8_t exponent = vdupq_n_u16(kExponent);
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const uint16x8_t halves = vld1q_u16(src + i);
        const uint16x8_t special = vceqq_u16(vandq_u16(halves, exponent), exponent);
        if (vmaxvq_u16(special) != 0) {
            convert_exactly(src + i, dst + i, kBlock);
            continue;
        }
        const float16x8_t values = vreinterpretq_f16_u16(halves);
        vst1q_f32(dst + i, vcvt_f32_f16(vget_low_f16(values)));
        vst1q_f32(dst + i + 4, vcvt_high_f32_f16(values));
    }
    convert_exactly(src + i, dst + i, n - i);
}

#endif

}  // namespace kernels::hardware

#endif
