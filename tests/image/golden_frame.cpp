/*
 * Draws one fixed picture through the Image pipeline, from a computed camera frame to a finished
 * output frame, so that the result can be compared with a stored PNG. The YUYV frame is loaded and
 * converted, boxes are drawn in camera coordinates, the picture is enlarged, and the timing and
 * detection texts are written last. That order matters: boxes are scaled with the picture, while
 * the texts are placed directly in output pixels. All inputs are constants, so a changed pixel
 * points to a change in the drawing code or in these values.
 */
#include "tests/image/golden_frame.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "image/box_color.h"
#include "image/image_yolov6.h"

namespace {

constexpr int kCameraW = 640, kCameraH = 480, kOutW = 1920, kOutH = 1080;

// Camera picture whose rows repeat within three bands (so the PNG stays small): a luma ramp
// with neutral chroma, a chroma sweep, and eight solid blocks including clamped extremes.
std::vector<std::uint8_t> synthetic_yuyv_frame() {
    std::vector<std::uint8_t> yuyv(static_cast<std::size_t>(kCameraW) * kCameraH * 2);
    // Each entry is Y, U, V. The sixth and seventh lie outside the nominal video range, so
    // converting them to RGB has to clamp.
    const std::uint8_t blocks[8][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34},
                                       {41, 240, 110}, {255, 0, 255},   {0, 255, 0},   {170, 166, 16}};
    for (int y = 0; y < kCameraH; ++y) {
        for (int x = 0; x < kCameraW; x += 2) {
            // Two neighbouring pixels share four bytes, Y0 U Y1 V, which is why x advances by 2
            // and both luma bytes get the same value.
            std::uint8_t* group = yuyv.data() + (static_cast<std::size_t>(y) * kCameraW + x) * 2;
            int luma = 0, u = 128, v = 128;
            if (y < 160) {
                // Integer steps from 16 at x = 0 to 234 at x = 638, the last even column.
                luma = 16 + x * 219 / (kCameraW - 1);
            } else if (y < 320) {
                luma = 128;
                u = x * 255 / (kCameraW - 1);
                v = 255 - u;
            } else {
                // Blocks are 80 pixels wide: x = 78 gives index 0, x = 80 gives 1 and x = 638
                // gives 7.
                const auto& block = blocks[x * 8 / kCameraW];
                luma = block[0];
                u = block[1];
                v = block[2];
            }
            group[0] = group[2] = static_cast<std::uint8_t>(luma);
            group[1] = static_cast<std::uint8_t>(u);
            group[3] = static_cast<std::uint8_t>(v);
        }
    }
    return yuyv;
}

struct Detection {
    float x, y, w, h;  // centre and size in camera pixels
    int class_id;
    float prob;  // 0 marks a suppressed entry, skipped everywhere
};

const char* label(int class_id) {
    switch (class_id) {
        case 0:
            return "person";
        case 1:
            return "bicycle";
        case 2:
            return "car";
        case 16:
            return "dog";
        default:
            return "object";
    }
}

// Round half away from zero, then shown with one decimal.
double tenths(double value) {
    // printf alone would show 5.25, an exact tie, as 5.2. Here 52.5 rounds to 53 and 5.3 is shown.
    return std::round(value * 10.0) * 0.1;
}

}  // namespace

cv::Mat draw_golden_frame() {
    // Room for two output frames of four bytes per pixel. The image works in this memory, so it
    // must live until the result has been copied.
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(kOutW) * kOutH * 4 * 2);
    Image image;
    image.init(kCameraW, kCameraH, 2, kOutW, kOutH, 4, memory.data());
    const std::vector<std::uint8_t> yuyv = synthetic_yuyv_frame();
    image.camera_to_image(yuyv.data(), static_cast<int>(yuyv.size()));

    const Detection detections[] = {
        {200.9F, 200.2F, 120.7F, 220.5F, 0, 0.87654F},                                       // label 0.88, list 88.0%
        {450.0F, 300.0F, 161.0F, 101.0F, 1, 0.5F},     {0.0F, 0.0F, 10.0F, 10.0F, 2, 0.0F},  // suppressed
        {610.0F, 455.0F, 80.0F, 70.0F, 16, 0.734F},                                          // clamped at the far edges
        {100.0F, 15.0F, 70.0F, 50.0F, 2, 0.95F},  // tab pushed above the frame
    };

    image.convert_format();
    for (const Detection& d : detections) {
        if (d.prob == 0.0F) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%s %.2f", label(d.class_id), static_cast<double>(d.prob));
        // The casts cut off fractions: 200.9 becomes 200 and 120.7 becomes 120.
        image.draw_rect(static_cast<int>(d.x), static_cast<int>(d.y), static_cast<int>(d.w), static_cast<int>(d.h),
                        text, box_color[static_cast<std::size_t>(d.class_id)]);
    }
    // Doubles the picture in both directions, from 640x480 to 1280x960, which leaves part of the
    // 1920x1080 output free.
    image.convert_size(kCameraW, 1280, kCameraH, 960, true);

    const double pre = 5.25, inference = 20.04, post = 3.46;
    const struct {
        int y;
        const char* caption;
        double value;
    } timings[] = {{50, "Total AI Time : ", inference + pre + post},
                   {80, "  Inference   : ", inference},
                   {110, "  PreProcess  : ", pre},
                   {140, "  PostProcess : ", post}};
    for (const auto& t : timings) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%3.1fmsec", t.caption, tenths(t.value));
        image.write_string_rgb(text, 2, 10, static_cast<std::uint32_t>(t.y), 0.8F, 0xFFF000);
    }
    int line = 1;
    for (const Detection& d : detections) {
        if (d.prob == 0.0F) continue;
        char text[64];
        // Rounds to a whole percentage before printing, so the decimal is 0: 0.734 becomes 73.0%.
        std::snprintf(text, sizeof text, "%s %5.1f%%", label(d.class_id),
                      static_cast<double>(std::round(d.prob * 100.0F)));
        image.write_string_rgb(text, 1, 50, static_cast<std::uint32_t>(30 * line + 20), 0.7F,
                               box_color[static_cast<std::size_t>(d.class_id)]);
        // Advances for drawn entries only, so a suppressed one leaves no gap: the rows are at y =
        // 50, 80, 110 and 140.
        ++line;
    }
    // The Mat only wraps the local buffer, which is freed on return; clone gives the caller pixels
    // of its own.
    return cv::Mat(kOutH, kOutW, CV_8UC4, image.get_img(image.get_buf_id())).clone();
}

std::string golden_frame_path() {
    return std::string(VISICAM_SOURCE_DIR) + "/tests/image/fixtures/golden_frame.png";
}
