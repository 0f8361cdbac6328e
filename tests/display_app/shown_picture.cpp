#include "tests/display_app/shown_picture.h"

#include <cstdlib>

#include "image/box_color.h"

namespace display_app_test {

namespace {

int window_x(int camera_x) {
    return picture_left + camera_x * picture_scale;
}
int window_y(int camera_y) {
    return picture_top + camera_y * picture_scale;
}

Rgb kind_colour(int class_id) {
    for (const auto& kind : sim::scene::kinds()) {
        if (kind.class_id == class_id) return kind.rgb;
    }
    return {};
}

// Scaling blends neighbouring camera pixels, so a one- or two-pixel line of the camera picture
// is looked for in the few window pixels around where it lands.
bool line_shows(const cv::Mat& shown, int camera_x, int camera_y, bool vertical, const Rgb& colour) {
    for (int d = -1; d <= 2; ++d) {
        const int x = window_x(camera_x) + (vertical ? d : 0);
        const int y = window_y(camera_y) + (vertical ? 0 : d);
        if (near(rgb_at(shown, x, y), colour)) return true;
    }
    return false;
}

}  // namespace

Rgb rgb_of_word(uint32_t word) {
    return {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

Rgb rgb_at(const cv::Mat& shown, int x, int y) {
    const auto& p = shown.at<cv::Vec4b>(y, x);
    return {p[2], p[1], p[0]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
    }
    return true;
}

uint64_t frame_stamp(const cv::Mat& shown) {
    using namespace sim::scene;
    uint64_t frame = 0;
    const int camera_y = kFrameHeight - kStampBlock / 2;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const Rgb block = rgb_at(shown, window_x(bit * kStampBlock + kStampBlock / 2), window_y(camera_y));
        if (block[1] > 128) frame |= uint64_t{1} << bit;
    }
    return frame;
}

bool squares_in_place(const cv::Mat& shown, const std::vector<sim::scene::SceneObject>& objects) {
    // A box outline of another frame may cross a square; it covers at most three of the points.
    constexpr int needed = 6;
    for (const auto& o : objects) {
        const Rgb colour = kind_colour(o.class_id);
        int matching = 0;
        for (int dy : {-o.height / 4, 0, o.height / 4}) {
            for (int dx : {-o.width / 4, 0, o.width / 4}) {
                if (near(rgb_at(shown, window_x(o.cx + dx), window_y(o.cy + dy)), colour)) ++matching;
            }
        }
        if (matching < needed) return false;
    }
    return true;
}

bool outlines_in_place(const cv::Mat& shown, const std::vector<sim::scene::SceneObject>& objects) {
    for (const auto& o : objects) {
        const Rgb colour = rgb_of_word(box_color.at(static_cast<size_t>(o.class_id)));
        // The outline of a centre-size box: w / 2 to the left of the centre, w / 2 - 1 to the right.
        const int left = o.cx - o.width / 2, right = o.cx + o.width / 2 - 1;
        const int top = o.cy - o.height / 2, bottom = o.cy + o.height / 2 - 1;
        // The label tab sits at the top-left corner, so the sides are sampled below it.
        for (int y = top + o.height / 4; y < bottom - 2; y += 8) {
            if (!line_shows(shown, left, y, true, colour) || !line_shows(shown, right, y, true, colour)) {
                return false;
            }
        }
        for (int x = left + o.width / 4; x < right - 2; x += 8) {
            if (!line_shows(shown, x, top, false, colour) || !line_shows(shown, x, bottom, false, colour)) {
                return false;
            }
        }
    }
    return true;
}

int non_black_pixels(const cv::Mat& shown, int x0, int y0, int x1, int y1) {
    return (y1 - y0) * (x1 - x0) - pixels_of(shown, {0, 0, 0}, x0, y0, x1, y1);
}

int pixels_of(const cv::Mat& shown, const Rgb& colour, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (near(rgb_at(shown, x, y), colour, 0) && shown.at<cv::Vec4b>(y, x)[3] == 255) ++count;
        }
    }
    return count;
}

}  // namespace display_app_test
