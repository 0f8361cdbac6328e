#pragma once
// Portable 128-bit vector types through the compiler's generic vector extension: NEON on the
// board's 64-bit ARM cores, SSE2 on x86-64. Every kernel that uses them also has a plain C++
// version, which is what builds without the extension or with VISICAM_POSTPROC_PORTABLE.

#if defined(__GNUC__) && !defined(VISICAM_POSTPROC_PORTABLE)
#define VISICAM_POSTPROC_VECTOR 1

#include <cstdint>
#include <cstring>

namespace simd {

using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using u16x4 = uint16_t __attribute__((vector_size(8)));

// Unaligned loads and stores; memcpy compiles to single vector moves.
inline f32x4 load_f32x4(const float* p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline u16x4 load_u16x4(const uint16_t* p) {
    u16x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, f32x4 v) {
    std::memcpy(p, &v, sizeof v);
}

inline u32x4 splat_u32(uint32_t x) {
    return u32x4{x, x, x, x};
}
inline i32x4 splat_i32(int32_t x) {
    return i32x4{x, x, x, x};
}
inline f32x4 splat_f32(float x) {
    return f32x4{x, x, x, x};
}

}  // namespace simd

#endif
