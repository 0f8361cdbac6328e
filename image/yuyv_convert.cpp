/*
 * Converts packed YUYV to BGRA one pixel at a time and picks, at run time, which implementation
 * callers get. The scalar path handles an odd last pixel, then walks the pairs backward; a table
 * built once lists it beside the vector versions, and the public entry point calls the table's
 * last entry.
 */
#include "image/yuyv_convert.h"

#include <array>

#include "image/yuyv_kernels.h"

namespace yuyv_detail {
namespace {

std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// d and e are the pixel's chroma offsets (U - 128, V - 128); >> on a negative int is an
// arithmetic shift, i.e. rounds toward minus infinity as the rule requires.
void write_pixel(std::uint8_t* out, int luma, int d, int e) {
    // Luma 16 gives 0 and 235 gives (65262 + 128) >> 8 = 255; luma 255 would give 278, hence the
    // clamp.
    const int t = 298 * (luma - 16);
    out[0] = clamp_byte((t + 516 * d + 128) >> 8);
    out[1] = clamp_byte((t - 100 * d - 208 * e + 128) >> 8);
    out[2] = clamp_byte((t + 409 * e + 128) >> 8);
    out[3] = 255;
}

}  // namespace

// Pair k writes from byte 8k, while unread pairs end at byte 4k, so in-place output never reaches
// them.
void convert_pairs_backward(const std::uint8_t* src, std::uint8_t* dst, std::size_t pairs) {
    for (std::size_t pair = pairs; pair-- > 0;) {
        // All four bytes are read before the eight output bytes (which may cover them) are written.
        const std::uint8_t* group = src + pair * 4;
        const int y0 = group[0];
        const int d = group[1] - 128;
        const int y1 = group[2];
        const int e = group[3] - 128;
        std::uint8_t* out = dst + pair * 8;
        write_pixel(out, y0, d, e);
        write_pixel(out + 4, y1, d, e);
    }
}

void convert_lone_pixel(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    if (pixels % 2 == 0) return;
    const std::size_t last = pixels - 1;
    const int luma = src[last * 2];
    write_pixel(dst + last * 4, luma, 0, 0);
}

}  // namespace yuyv_detail

void yuyv_to_bgra_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    // Must precede the pairs: with 5 pixels in place, the last luma is byte 8, which pair 1
    // overwrites.
    yuyv_detail::convert_lone_pixel(src, dst, pixels);
    yuyv_detail::convert_pairs_backward(src, dst, pixels / 2);
}

std::span<const YuyvConverter> yuyv_converters() {
    struct Table {
        // x86-64 can fill all three slots; add does not check the bound.
        std::array<YuyvConverter, 3> entries{};
        std::size_t count = 0;
        void add(std::string_view name, YuyvToBgraFn fn) { entries[count++] = {name, fn}; }
    };
    static const Table table = [] {
        Table t;
        t.add("scalar", yuyv_to_bgra_scalar);
#if defined(__x86_64__)
        // SSE2 is part of baseline x86-64, so only AVX2 needs a processor check.
        t.add("sse2", yuyv_detail::yuyv_to_bgra_sse2);
        if (yuyv_detail::cpu_has_avx2()) t.add("avx2", yuyv_detail::yuyv_to_bgra_avx2);
#elif defined(__aarch64__)
        t.add("neon", yuyv_detail::yuyv_to_bgra_neon);
#endif
        return t;
    }();
    return {table.entries.data(), table.count};
}

void yuyv_to_bgra(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    static const YuyvToBgraFn fastest = yuyv_converters().back().convert;
    fastest(src, dst, pixels);
}
