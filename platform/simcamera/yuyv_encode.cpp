/*
 * Converts between RGB colours and studio-range YUYV codes in integer arithmetic scaled by 256.
 * The pair encoder applies the forward luma and chroma rule directly, and the image converter
 * repeats it along each row. The flat encoder starts from the same rule but tries neighbouring
 * codes through the decoder, keeping the one whose round trip lands nearest the wanted colour.
 */
#include "platform/simcamera/yuyv_encode.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace sim::yuyv {
namespace {

uint8_t clamp_byte(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Adding 128 before the shift rounds to nearest: white gives (220 * 255 + 128) >> 8 = 219, plus 16
// is 235, while black gives 16.
int luma(const Rgb& c) {
    return ((66 * c[0] + 129 * c[1] + 25 * c[2] + 128) >> 8) + 16;
}
int chroma_u(const Rgb& c) {
    return ((-38 * c[0] - 74 * c[1] + 112 * c[2] + 128) >> 8) + 128;
}
int chroma_v(const Rgb& c) {
    return ((112 * c[0] - 94 * c[1] - 18 * c[2] + 128) >> 8) + 128;
}

int distance(const Rgb& a, const Rgb& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

}  // namespace

Rgb decode(uint8_t y, uint8_t u, uint8_t v) {
    const int d = u - 128, e = v - 128, t = 298 * (y - 16);
    return {clamp_byte((t + 409 * e + 128) >> 8), clamp_byte((t - 100 * d - 208 * e + 128) >> 8),
            clamp_byte((t + 516 * d + 128) >> 8)};
}

Pair encode_pair(const Rgb& left, const Rgb& right) {
    // The added 1 rounds a half upwards, so chroma values 100 and 101 average to 101.
    return {clamp_byte(luma(left)), clamp_byte((chroma_u(left) + chroma_u(right) + 1) / 2), clamp_byte(luma(right)),
            clamp_byte((chroma_v(left) + chroma_v(right) + 1) / 2)};
}

Pair encode_flat(const Rgb& colour) {
    // The forward rule rounds; a small search around it finds the code that decodes best.
    const int y0 = luma(colour), u0 = chroma_u(colour), v0 = chroma_v(colour);
    constexpr int kReach = 4;
    Pair best{clamp_byte(y0), clamp_byte(u0), clamp_byte(y0), clamp_byte(v0)};
    int best_distance = distance(decode(best[0], best[1], best[3]), colour);
    // Only this outer loop stops on an exact match, so a luma step finishes its 81 chroma pairs
    // first; the strict comparison below keeps the earliest of equal candidates.
    for (int y = y0 - kReach; y <= y0 + kReach && best_distance > 0; ++y)
        for (int u = u0 - kReach; u <= u0 + kReach; ++u)
            for (int v = v0 - kReach; v <= v0 + kReach; ++v) {
                const Pair candidate{clamp_byte(y), clamp_byte(u), clamp_byte(y), clamp_byte(v)};
                const int d = distance(decode(candidate[0], candidate[1], candidate[3]), colour);
                if (d < best_distance) best_distance = d, best = candidate;
            }
    return best;
}

void from_bgr(const cv::Mat& bgr, std::span<uint8_t> out) {
    CV_Assert(bgr.type() == CV_8UC3 && bgr.cols % 2 == 0 && out.size() >= bgr.total() * 2);
    uint8_t* dst = out.data();
    for (int row = 0; row < bgr.rows; ++row) {
        // Fetched per row because a Mat may pad its rows, whereas the output is packed at four
        // bytes per two pixels.
        const cv::Vec3b* src = bgr.ptr<cv::Vec3b>(row);
        for (int col = 0; col < bgr.cols; col += 2, dst += 4) {
            const Pair pair = encode_pair({src[col][2], src[col][1], src[col][0]},
                                          {src[col + 1][2], src[col + 1][1], src[col + 1][0]});
            std::copy(pair.begin(), pair.end(), dst);
        }
    }
}

}  // namespace sim::yuyv
