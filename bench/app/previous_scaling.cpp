/*
 * Doubles the picture inside its own buffer from the last row to the first, so each source row is
 * read before output covers it.
 */
#include "bench/app/previous_scaling.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::size_t kPixel = 4, kInW = 640, kInH = 480, kOutW = 1920, kOutH = 1080;
constexpr std::size_t kTop = 60, kLeft = 320, kRight = 320, kRowBytes = kOutW * kPixel;

// A full row of 1920 opaque pixels goes out as seven copies of 256 and one of 128.
void black(std::uint8_t* out, std::size_t pixels) {
    static const auto block = [] {
        std::array<std::uint8_t, 256 * kPixel> b{};
        for (std::size_t i = 0; i < 256; ++i) b[i * kPixel + 3] = 255;
        return b;
    }();
    while (pixels > 0) {
        const std::size_t n = std::min<std::size_t>(pixels, 256);
        std::memcpy(out, block.data(), n * kPixel);
        out += n * kPixel;
        pixels -= n;
    }
}

}  // namespace

void previous_canvas_scaling(std::uint8_t* frame) {
    const auto row = [frame](std::size_t index) { return frame + index * kRowBytes; };
    for (std::size_t index = kOutH; index-- > kTop + 2 * kInH;) black(row(index), kOutW);
    // Canvas row 60 starts at byte 460800, where source row 180 lies; counting y upwards would
    // destroy that row unread.
    for (std::size_t y = kInH; y-- > 0;) {
        std::uint8_t* out = row(kTop + 2 * y + 1);
        const std::uint8_t* in = frame + y * kInW * kPixel;
        black(out, kLeft);
        for (std::size_t x = 0; x < kInW; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, in + x * kPixel, kPixel);
            // Repeats the four bytes in both halves, so one store writes two equal pixels.
            const std::uint64_t twice = pixel * 0x0000000100000001ull;
            std::memcpy(out + (kLeft + 2 * x) * kPixel, &twice, sizeof twice);
        }
        black(out + (kLeft + 2 * kInW) * kPixel, kRight);
        std::memcpy(row(kTop + 2 * y), out, kRowBytes);
    }
    // Source rows 0 to 179 lay here, so this border must come last.
    for (std::size_t index = kTop; index-- > 0;) black(row(index), kOutW);
}
