// NEON path of the YUYV to BGRA conversion for the board's 64-bit ARM cores (NEON is always
// present on AArch64). It uses the same exact 16-bit split of the rule as the x86 paths:
//   B = Y + 2 d + ((42 Y + 4 d - 4640) >> 8)
//   G = Y - e   + ((42 Y - 100 d + 48 e - 4640) >> 8)
//   R = Y + 2 e + ((42 Y - 103 e - 4640) >> 8)
// with every term inside the 16-bit range, and the unsigned saturating narrow as the clamp.

#include "image/yuyv_kernels.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace yuyv_detail {
namespace {

// Chroma terms of eight groups, shared by both pixels of each group.
struct ChromaTerms {
    int16x8_t b_whole, b_rest;  // 2 d and 4 d - 4640
    int16x8_t g_whole, g_rest;  // -e and -100 d + 48 e - 4640
    int16x8_t r_whole, r_rest;  // 2 e and -103 e - 4640
};

inline ChromaTerms chroma_terms(uint8x8_t u, uint8x8_t v) {
    const int16x8_t bias = vdupq_n_s16(-4640);
    const int16x8_t d = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(u)), vdupq_n_s16(128));
    const int16x8_t e = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(v)), vdupq_n_s16(128));
    ChromaTerms t;
    t.b_whole = vaddq_s16(d, d);
    t.b_rest = vaddq_s16(vshlq_n_s16(d, 2), bias);
    t.g_whole = vnegq_s16(e);
    t.g_rest = vaddq_s16(vmlaq_n_s16(vmulq_n_s16(d, -100), e, 48), bias);
    t.r_whole = vaddq_s16(e, e);
    t.r_rest = vmlaq_n_s16(bias, e, -103);
    return t;
}

struct Bgr8 {
    uint8x8_t b, g, r;
};

inline Bgr8 convert_pixels(uint8x8_t y, const ChromaTerms& t) {
    const int16x8_t luma = vreinterpretq_s16_u16(vmovl_u8(y));
    const int16x8_t luma_part = vmulq_n_s16(luma, 42);
    const auto channel = [&](int16x8_t whole, int16x8_t rest) {
        return vqmovun_s16(vaddq_s16(vaddq_s16(luma, whole), vshrq_n_s16(vaddq_s16(luma_part, rest), 8)));
    };
    return {channel(t.b_whole, t.b_rest), channel(t.g_whole, t.g_rest), channel(t.r_whole, t.r_rest)};
}

// Pairs [first, first + 16): 64 input bytes, 128 output bytes. All loads precede all stores.
inline void neon_block(const std::uint8_t* src, std::uint8_t* dst, std::size_t first) {
    const uint8x16x4_t groups = vld4q_u8(src + first * 4);  // Y0[16], U[16], Y1[16], V[16]
    const ChromaTerms lo_terms = chroma_terms(vget_low_u8(groups.val[1]), vget_low_u8(groups.val[3]));
    const ChromaTerms hi_terms = chroma_terms(vget_high_u8(groups.val[1]), vget_high_u8(groups.val[3]));
    const Bgr8 even_lo = convert_pixels(vget_low_u8(groups.val[0]), lo_terms);
    const Bgr8 even_hi = convert_pixels(vget_high_u8(groups.val[0]), hi_terms);
    const Bgr8 odd_lo = convert_pixels(vget_low_u8(groups.val[2]), lo_terms);
    const Bgr8 odd_hi = convert_pixels(vget_high_u8(groups.val[2]), hi_terms);
    const uint8x16_t even_b = vcombine_u8(even_lo.b, even_hi.b);
    const uint8x16_t even_g = vcombine_u8(even_lo.g, even_hi.g);
    const uint8x16_t even_r = vcombine_u8(even_lo.r, even_hi.r);
    const uint8x16_t odd_b = vcombine_u8(odd_lo.b, odd_hi.b);
    const uint8x16_t odd_g = vcombine_u8(odd_lo.g, odd_hi.g);
    const uint8x16_t odd_r = vcombine_u8(odd_lo.r, odd_hi.r);
    const uint8x16_t alpha = vdupq_n_u8(255);
    // Interleave even and odd pixels back into picture order, 16 pixels per store.
    const uint8x16x4_t first_half = {
        {vzip1q_u8(even_b, odd_b), vzip1q_u8(even_g, odd_g), vzip1q_u8(even_r, odd_r), alpha}};
    const uint8x16x4_t second_half = {
        {vzip2q_u8(even_b, odd_b), vzip2q_u8(even_g, odd_g), vzip2q_u8(even_r, odd_r), alpha}};
    std::uint8_t* out = dst + first * 8;
    vst4q_u8(out, first_half);
    vst4q_u8(out + 64, second_half);
}

}  // namespace

void yuyv_to_bgra_neon(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    convert_by_blocks<16, neon_block>(src, dst, pixels);
}

}  // namespace yuyv_detail

#endif  // __aarch64__
