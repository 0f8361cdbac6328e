#pragma once
// Pieces shared by the YUYV conversion paths (internal to the image library).

#include <cstddef>
#include <cstdint>

namespace yuyv_detail {

// Converts pixel pairs [0, pairs) from the last to the first, the per-pixel integer rule. The
// vector paths use it for the pairs in front of their last full block.
void convert_pairs_backward(const std::uint8_t* src, std::uint8_t* dst, std::size_t pairs);

// Converts the unpaired last pixel of an odd-sized frame (index `pixels - 1`) as grey from its
// luma. Called first, before any pair is written, because its output lies highest in memory.
void convert_lone_pixel(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Runs a vector path: the unpaired last pixel first, then blocks of kBlockPairs pairs from the
// end of the frame towards its start, then the pairs in front of the last full block. Inlined
// into each path so the block function is compiled with that path's instruction set.
template <std::size_t kBlockPairs, void (*kBlock)(const std::uint8_t* src, std::uint8_t* dst, std::size_t first)>
[[gnu::always_inline]] inline void convert_by_blocks(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    convert_lone_pixel(src, dst, pixels);
    const std::size_t pairs = pixels / 2;
    const std::size_t head = pairs % kBlockPairs;
    for (std::size_t first = pairs; first >= head + kBlockPairs;) {
        first -= kBlockPairs;
        kBlock(src, dst, first);
    }
    convert_pairs_backward(src, dst, head);
}

// Vector paths; each handles any pixel count by the two helpers above.
void yuyv_to_bgra_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
void yuyv_to_bgra_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
bool cpu_has_avx2();
void yuyv_to_bgra_neon(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

}  // namespace yuyv_detail
