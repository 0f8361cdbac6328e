/*
 * Converts blocks of half-precision values to floats through one of several interchangeable
 * kernels. The public function picks a kernel on its first call, preferring processor
 * instructions, then vectors, then the scalar loop, and sends later calls straight to that choice.
 * The vector kernel works on integer bit patterns and leaves a short tail to the scalar
 * conversion.
 */
#include "postproc/float16.h"

#include <bit>

#include "postproc/simd.h"

namespace kernels::portable {

void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = float16_to_float32(src[i]);
}

}  // namespace kernels::portable

#ifdef VISICAM_POSTPROC_VECTOR
namespace kernels::vectorised {
namespace {

using namespace simd;

// The scalar rule on four lanes: both candidate results are computed and the lane's
// magnitude picks one, so there are no branches.
inline f32x4 convert4(u16x4 halves) {
    const u32x4 h = __builtin_convertvector(halves, u32x4);
    const u32x4 sign = (h & 0x8000u) << 16;
    const u32x4 m = h & 0x7FFFu;
    const i32x4 magnitude = std::bit_cast<i32x4>(m);  // below 2^15: signed compares suffice
    // The shift by 13 moves the exponent from bit 10 to bit 23, and 0x38000000 adds 127 - 15 = 112
    // to it: 0x3C00 becomes 0x07800000 + 0x38000000 = 0x3F800000, which is 1.0. Infinity and NaN
    // add 224 instead, taking exponent 31 to 255.
    const u32x4 rebias = magnitude > 0x7BFF ? splat_u32(0x70000000u) : splat_u32(0x38000000u);
    const u32x4 wide = (m << 13) + rebias;
    const f32x4 tiny = __builtin_convertvector(magnitude, f32x4) * 0x1p-24f;
    const u32x4 bits = magnitude < 0x0400 ? std::bit_cast<u32x4>(tiny) : wide;
    // The sign was held apart until here, so negative zero and negative subnormals keep theirs.
    const u32x4 result = bits | sign;
    return std::bit_cast<f32x4>(result);
}

}  // namespace

void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const f32x4 low = convert4(load_u16x4(src + i));
        const f32x4 high = convert4(load_u16x4(src + i + 4));
        store(dst + i, low);
        store(dst + i + 4, high);
    }
    // Handles the last n % 8 values, so no load or store reaches past either array.
    for (; i < n; ++i) dst[i] = float16_to_float32(src[i]);
}

}  // namespace kernels::vectorised
#endif

namespace {

using block_converter = void (*)(const uint16_t*, float*, std::size_t);

block_converter fastest_converter() {
#ifdef VISICAM_POSTPROC_F16_HARDWARE
    // This run-time check has to come first, because the hardware kernel may be called only where
    // the instructions exist.
    if (kernels::hardware::float16_conversion_available()) return kernels::hardware::float16_to_float32_block;
#endif
#ifdef VISICAM_POSTPROC_VECTOR
    return kernels::vectorised::float16_to_float32_block;
#else
    return kernels::portable::float16_to_float32_block;
#endif
}

}  // namespace

void float16_to_float32_block(const uint16_t* src, float* dst, std::size_t n) {
    // Initialising a function-local static is thread-safe, so concurrent first calls still make
    // the choice once.
    static const block_converter convert = fastest_converter();
    convert(src, dst, n);
}
