// The drawing operations of Image: boxes with label tabs on the camera-size BGRA frame, outlined
// text on the output-size BGRA canvas. OpenCV clips whatever falls outside the canvas. Text is
// stamped from the glyph cache, which draws the pixels cv::putText would.

#include <algorithm>
#include <limits>
#include <vector>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/glyph_cache.h"
#include "image/image_yolov6.h"

namespace {

// Italic Hershey simplex (FONT_HERSHEY_SIMPLEX | FONT_ITALIC) for box labels, upright for text.
constexpr int kLabelFont = cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC;
constexpr int kTextFont = cv::FONT_HERSHEY_SIMPLEX;
const cv::Scalar kBlack(0, 0, 0, 255);

// 0x00RRGGBB to the opaque BGRA pixel value.
cv::Scalar bgra(std::uint32_t colour) {
    return cv::Scalar(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
}

int text_width(const std::string& text, int font, float scale, int thickness) {
    int baseline = 0;
    return cv::getTextSize(text, font, scale, thickness, &baseline).width;
}

}  // namespace

void Image::draw_rect(int x, int y, int w, int h, const char* text, std::uint32_t colour) {
    // Half sizes to the nearest integer, halves away from zero (std::round), so an odd width 7
    // gives 4 to the left of the centre and 3 to the right.
    const long long half_w = std::llround(w * 0.5);
    const long long half_h = std::llround(h * 0.5);
    const int frame_w = static_cast<int>(img_w);
    const int frame_h = static_cast<int>(img_h);
    // Edges in 64 bits: a box at the int range's ends (a saturated coordinate) must not overflow.
    const auto to_int = [](long long v) {
        return static_cast<int>(
            std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    int left = to_int(x - half_w);
    int top = to_int(y - half_h);
    int right = to_int(x - 1LL + half_w);
    int bottom = to_int(y - 1LL + half_h);
    if (left < 1) left = 1;
    if (top < 1) top = 1;
    if (right >= frame_w - 1) right = frame_w - 2;
    if (bottom >= frame_h - 1) bottom = frame_h - 2;
    // Only a negative size can make right or bottom negative; the value travels through the
    // unsigned parameter unchanged and OpenCV clips the outline.
    write_string_rgb_boundingbox(text != nullptr ? text : "", 1, static_cast<std::uint32_t>(left),
                                 static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right),
                                 static_cast<std::uint32_t>(bottom), 0.5F, colour);
}

void Image::draw_outline(std::span<const std::array<int, 2>> points, std::uint32_t colour) {
    if (points.empty()) return;
    cv::Mat canvas(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, current_buffer());
    std::vector<cv::Point> corners;
    corners.reserve(points.size());
    for (const auto& [x, y] : points) corners.emplace_back(x, y);
    cv::polylines(canvas, corners, true, bgra(colour), 2, cv::LINE_8);
}

void Image::write_string_rgb_boundingbox(const std::string& text, std::uint32_t mode, std::uint32_t x0,
                                         std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, float scale,
                                         std::uint32_t colour) {
    cv::Mat canvas(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, current_buffer());
    const cv::Scalar box_colour = bgra(colour);
    const int left = static_cast<int>(x0);
    const int top = static_cast<int>(y0);
    cv::rectangle(canvas, cv::Point(left, top), cv::Point(static_cast<int>(x1), static_cast<int>(y1)), box_colour, 2,
                  cv::LINE_8);

    // The tab is as wide as the text measured at thickness 3, 15 pixels tall, on the box's top edge.
    const int tw = text_width(text, kLabelFont, scale, 3);
    const int frame_w = static_cast<int>(img_w);
    cv::Point tab_from(-1, -15), tab_to(tw, 0), origin(0, -5);
    if (mode == 1) {
        tab_from = {left - 1, top - 15};
        tab_to = {left + tw, top};
        origin = {left, top - 5};
    } else if (mode == 2) {
        tab_from = {frame_w - left - tw - 1, top - 15};
        tab_to = {frame_w - left, top};
        origin = {frame_w - left - tw, top - 5};
    }
    cv::rectangle(canvas, tab_from, tab_to, box_colour, cv::FILLED, cv::LINE_8);
    glyphs->put_text(canvas, text, origin, kLabelFont, scale, kBlack, 1);
}

void Image::write_string_rgb(const std::string& text, std::uint32_t mode, std::uint32_t x, std::uint32_t y, float scale,
                             std::uint32_t colour) {
    cv::Mat canvas(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC4, current_buffer());
    const cv::Rect changed = write_outlined(canvas, text, mode, x, y, scale, colour, 4, 2);
    borders[cur_buf].rows_drawn(changed.y, changed.y + changed.height);
}

void Image::write_string_rgb_on_frame(const std::string& text, std::uint32_t mode, std::uint32_t x, std::uint32_t y,
                                      float scale, std::uint32_t colour) {
    cv::Mat frame(static_cast<int>(img_h), static_cast<int>(img_w), CV_8UC4, current_buffer());
    write_outlined(frame, text, mode, x, y, scale, colour, 2, 1);
}

cv::Rect Image::write_outlined(cv::Mat& surface, const std::string& text, std::uint32_t mode, std::uint32_t x,
                               std::uint32_t y, float scale, std::uint32_t colour, int outline, int stroke) {
    const int tw = text_width(text, kTextFont, scale, outline);
    cv::Point origin(0, 0);
    if (mode == 1) {
        origin = {static_cast<int>(x), static_cast<int>(y)};
    } else if (mode == 2) {
        origin = {surface.cols - (static_cast<int>(x) + tw), static_cast<int>(y)};
    }
    // A thick black pass under a thinner coloured one: coloured text with a black outline.
    const cv::Rect under = glyphs->put_text(surface, text, origin, kTextFont, scale, kBlack, outline);
    return under | glyphs->put_text(surface, text, origin, kTextFont, scale, bgra(colour), stroke);
}
