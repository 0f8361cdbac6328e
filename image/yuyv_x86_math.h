#pragma once
// The conversion rule's arithmetic for the x86 vector paths, written once for any vector width.
// `Ops` supplies the 16/32-bit lane operations of one instruction set (SSE2: 8 pixels per
// vector; AVX2: 16); each path instantiates it in its own file, compiled for its own instruction
// set.
//
// The rule's sums exceed 16 bits, so they are split exactly: for B,
//   298 (Y - 16) + 516 d + 128 = 256 (Y + 2 d) + (42 Y + 4 d - 4640)
// and since 256 (Y + 2 d) is a multiple of 256,
//   (sum) >> 8 = Y + 2 d + ((42 Y + 4 d - 4640) >> 8).
// Likewise G = Y - e + ((42 Y - 100 d + 48 e - 4640) >> 8) and
// R = Y + 2 e + ((42 Y - 103 e - 4640) >> 8). Every remainder term stays within
// [-23484, 24966] and every result within [-277, 535], so 16-bit lanes give the rule's exact
// values, and the unsigned saturating pack is its clamp to 0..255.

namespace yuyv_detail {

template <class Ops>
struct Bgr16 {
    typename Ops::Vec b, g, r;
};

// YUYV groups (Y0 U Y1 V, one group per 32-bit lane) to 16-bit B, G, R per pixel, unclamped.
template <class Ops>
inline Bgr16<Ops> convert_groups(typename Ops::Vec groups) {
    using V = typename Ops::Vec;
    const V luma = Ops::bit_and(groups, Ops::splat16(0x00FF));
    // U0 V0 U1 V1 ... as 16-bit chroma offsets d0 e0 d1 e1 ...
    const V chroma = Ops::sub(Ops::shift_right16_by8(groups), Ops::splat16(128));
    // Spread each group's d and e over both of its pixels.
    const V d_low = Ops::bit_and(chroma, Ops::splat32(0xFFFF));
    const V d = Ops::bit_or(d_low, Ops::shift_left32_by16(d_low));
    const V e_low = Ops::shift_right32_by16(chroma);
    const V e = Ops::bit_or(e_low, Ops::shift_left32_by16(e_low));

    const V luma_part = Ops::add(Ops::mul(luma, Ops::splat16(42)), Ops::splat16(-4640));
    const V d2 = Ops::add(d, d);
    const V e2 = Ops::add(e, e);
    const V g_rest = Ops::add(Ops::mul(d, Ops::splat16(-100)), Ops::mul(e, Ops::splat16(48)));
    const V r_rest = Ops::mul(e, Ops::splat16(-103));
    return {
        Ops::add(Ops::add(luma, d2), Ops::arith_shift_right16_by8(Ops::add(luma_part, Ops::add(d2, d2)))),
        Ops::add(Ops::sub(luma, e), Ops::arith_shift_right16_by8(Ops::add(luma_part, g_rest))),
        Ops::add(Ops::add(luma, e2), Ops::arith_shift_right16_by8(Ops::add(luma_part, r_rest))),
    };
}

}  // namespace yuyv_detail
