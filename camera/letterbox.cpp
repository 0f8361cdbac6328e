/*
 * Computes where a picture sits in the capture frame and writes it there with grey around it.
 * fit_in_frame picks the size and centred the position; place_picture then copies the rows to that
 * place. Positions and widths stay even, so a row never starts in the middle of a YUYV pair and
 * the colours are not swapped.
 */
#include "camera/letterbox.h"

#include <algorithm>
#include <cstring>

namespace netcam {

namespace {

constexpr int kRowBytes = kFrameWidth * 2;

void fill_grey_pairs(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i + 1 < count; i += 2) {
        bytes[i] = kGreyLuma;
        bytes[i + 1] = kGreyChroma;
    }
}

}  // namespace

Placement fit_in_frame(int width, int height, int par_n, int par_d) {
    // Also keeps the divisions below from dividing by zero.
    if (width <= 0 || height <= 0 || par_n <= 0 || par_d <= 0) return {};
    // Displayed aspect = width * par_n : height * par_d; compare with 640 : 480 in 64 bits.
    const int64_t shown_w = int64_t(width) * par_n;
    const int64_t shown_h = int64_t(height) * par_d;
    int place_width = kFrameWidth, place_height = kFrameHeight;
    if (shown_w * kFrameHeight >= shown_h * kFrameWidth) {  // wider: full width, bars above and below
        // 1920 x 1080 square pixels give 1080 * 640 / 1920 = 360 rows, with y = 60. The lower
        // bound of 2 keeps an extremely wide picture from vanishing.
        place_height = int(std::clamp<int64_t>(shown_h * kFrameWidth / shown_w, 2, kFrameHeight)) & ~1;
    } else {  // narrower: full height, bars left and right
        place_width = int(std::clamp<int64_t>(shown_w * kFrameHeight / shown_h, 2, kFrameWidth)) & ~1;
    }
    return centred(place_width, place_height);
}

Placement centred(int width, int height) {
    // A width of 358 leaves 141 on the left, rounded down to 140.
    return {((kFrameWidth - width) / 2) & ~1, (kFrameHeight - height) / 2, width, height};
}

void fill_grey(std::span<uint8_t> frame) {
    fill_grey_pairs(frame.data(), std::min<size_t>(frame.size(), kFrameBytes));
}

void place_picture(const uint8_t* picture, int stride, const Placement& placement, std::span<uint8_t> frame) {
    if (frame.size() < kFrameBytes) return;
    uint8_t* const out = frame.data();
    fill_grey_pairs(out, size_t(placement.y) * kRowBytes);
    const size_t left = size_t(placement.x) * 2;
    const size_t width = size_t(placement.width) * 2;
    // Taken as the remainder because the bars can differ: width 358 gives 280 bytes left, 716 of
    // picture and 284 right.
    const size_t right = kRowBytes - left - width;
    for (int row = 0; row < placement.height; ++row) {
        uint8_t* line = out + size_t(placement.y + row) * kRowBytes;
        fill_grey_pairs(line, left);
        std::memcpy(line + left, picture + size_t(row) * stride, width);
        fill_grey_pairs(line + left + width, right);
    }
    const int below = placement.y + placement.height;
    fill_grey_pairs(out + size_t(below) * kRowBytes, size_t(kFrameHeight - below) * kRowBytes);
}

}  // namespace netcam
