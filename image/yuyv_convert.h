#pragma once
// Packed YUYV (Y0 U Y1 V per pixel pair) to BGRA (B, G, R, 255 per pixel) with the integer
// BT.601 studio-range rule, per pixel with signed 32-bit arithmetic:
//   d = U - 128, e = V - 128, t = 298 * (Y - 16)
//   B = clamp((t + 516 d + 128) >> 8), G = clamp((t - 100 d - 208 e + 128) >> 8),
//   R = clamp((t + 409 e + 128) >> 8)
// Every implementation below gives results identical to this rule for every input.
//
// Contract shared by all implementations: `pixels` pixels are read from src (pixels * 2 bytes)
// and written to dst (pixels * 4 bytes). dst may be the same address as src (in-place conversion
// in a buffer of pixels * 4 bytes; the work runs from the end of the frame towards its start so
// every pair is read before its bytes are overwritten) or must not overlap src at all. With an
// odd pixel count the last pixel has no partner to share chroma with; it is converted from its
// luma alone with neutral chroma (U = V = 128), i.e. as grey. No heap memory is used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using YuyvToBgraFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

struct YuyvConverter {
    std::string_view name;  // "scalar", "sse2", "avx2", "neon"
    YuyvToBgraFn convert;
};

// The per-pixel rule itself; the reference for the vectorised paths.
void yuyv_to_bgra_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Every implementation this processor can run, the scalar rule first and the fastest last.
std::span<const YuyvConverter> yuyv_converters();

// The fastest implementation this processor can run (chosen once, at first use).
void yuyv_to_bgra(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
