#pragma once
// IEEE 754 half precision to single precision, bit-exact for every one of the 65,536 patterns.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "postproc/simd.h"

// Zero and subnormals are m x 2^-24 with m below 2^10, which single precision holds exactly;
// every other pattern keeps its mantissa and gets the exponent rebiased from 15 to 127
// (infinity and NaN land on exponent 255, NaN payloads shifted up unchanged, so a
// signalling NaN stays signalling).
inline float float16_to_float32(uint16_t h) {
    const uint32_t sign = (uint32_t{h} & 0x8000u) << 16;
    const uint32_t m = h & 0x7FFFu;
    const uint32_t bits = m < 0x0400u ? std::bit_cast<uint32_t>(static_cast<float>(m) * 0x1p-24f)
                                      : (m << 13) + (m > 0x7BFFu ? 0x70000000u : 0x38000000u);
    return std::bit_cast<float>(sign | bits);
}

// Converts n half-precision values to floats, with the same bits as float16_to_float32 for every
// pattern: with the processor's conversion instructions where it has them (chosen once, on the
// first call), else four or eight at a time where vectors exist, else one by one.
void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n);

namespace kernels::portable {
void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n);
}
#ifdef VISICAM_POSTPROC_VECTOR
namespace kernels::vectorised {
void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n);
}
#endif

// The processor's own conversion: F16C on x86-64 (when the processor has it), the vector
// conversion of every 64-bit ARM core. Blocks of eight halves holding an infinity or a NaN take
// float16_to_float32 instead, since the instructions quiet signalling NaNs.
#if defined(VISICAM_POSTPROC_VECTOR) && (defined(__x86_64__) || defined(__aarch64__))
#define VISICAM_POSTPROC_F16_HARDWARE 1
namespace kernels::hardware {
// Whether this processor has the instructions; the answer never changes.
bool float16_conversion_available();
// Only to be called when float16_conversion_available().
void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n);
}  // namespace kernels::hardware
#endif
