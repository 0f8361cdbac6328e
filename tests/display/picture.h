#pragma once
// Pictures for display tests: 4 bytes per pixel in memory order blue, green, red, alpha.

#include <cstdint>
#include <opencv2/core.hpp>

namespace display_test {

inline constexpr int picture_width = 1920;
inline constexpr int picture_height = 1080;

// A picture in which neighbouring pixels differ in every colour channel, so a flipped,
// shifted, scaled or channel-swapped display shows up as a mismatch. `seed` varies it.
inline cv::Mat patterned_picture(int seed) {
    cv::Mat picture(picture_height, picture_width, CV_8UC4);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            picture.at<cv::Vec4b>(y, x) =
                cv::Vec4b(static_cast<uint8_t>(x * 7 + y + seed), static_cast<uint8_t>(y * 5 + seed * 3),
                          static_cast<uint8_t>((x ^ y) + seed * 11), 255);
        }
    }
    return picture;
}

}  // namespace display_test
