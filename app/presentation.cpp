/*
 * Turns the camera frame in img into the finished picture. compose_picture converts the format and
 * draws zones and boxes at camera-frame size, then either writes small timing lines on the frame
 * or scales it up and writes the text on the canvas. picture_size selects that branch, and
 * finished_picture reads the same variable so that the reported size matches what was composed.
 */
#include "app/presentation.h"

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/presentation_format.h"
#include "app/program_output.h"
#include "image/box_color.h"
#include "postproc/output_decode.h"

namespace {

constexpr unsigned kTimingColour = 0xFFF000;
constexpr float kTimingScale = 0.8f;
constexpr float kListScale = 0.7f;
constexpr unsigned kZoneColour = 0x00E0FF;  // cyan, apart from the boxes' class colours

// The timing lines on the canvas: right-aligned 10 pixels from its edge, baselines 50, 80, ...
constexpr unsigned kTimingMargin = 10, kTimingTop = 50, kTimingPitch = 30;

PictureSize picture_size = PictureSize::canvas_1920x1080;  // set before the image thread starts

struct TimingLine {
    const char* prefix;
    double milliseconds;
};

// The four timing lines of the current frame, top to bottom.
std::array<TimingLine, 4> timing_lines() {
    // Each time is loaded once, so the total is the sum of the very values listed below it.
    // Rounding comes later and per line: three times of 1.04 show as 1.0 each, with a total of
    // 3.1.
    const double pre = pre_time.load(), ai = ai_time.load(), post = post_time.load();
    return {{{"Total AI Time : ", ai + pre + post},
             {"  Inference   : ", ai},
             {"  PreProcess  : ", pre},
             {"  PostProcess : ", post}}};
}

// The timing lines on the camera frame alone, the canvas layout halved.
void print_timings_on_frame() {
    // The halves are whole numbers: baselines at 25, 40, 55 and 70, with a margin of 5.
    unsigned y = kTimingTop / 2;
    for (const TimingLine& line : timing_lines()) {
        img.write_string_rgb_on_frame(timing_text(line.prefix, line.milliseconds), 2, kTimingMargin / 2, y,
                                      kTimingScale / 2, kTimingColour);
        y += kTimingPitch / 2;
    }
}

}  // namespace

std::vector<detection> copy_detections() {
    // The return value is copied before the guard is destroyed, so the whole copy happens under
    // mtx and callers can draw without holding it.
    std::lock_guard<std::mutex> guard(mtx);
    return det;
}

void draw_zone_outlines() {
    // The shared pointer keeps this configuration alive through the loop, even if another one
    // becomes current meanwhile.
    const std::shared_ptr<const config::CameraConfig> active = camera_config.current();
    if (!active->draw_zones) return;
    std::vector<std::array<int, 2>> points;
    for (const config::Zone& zone : active->zones) {
        points.clear();
        for (const config::Point p : zone.coordinates)
            points.push_back({static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))});
        img.draw_outline(points, kZoneColour);
    }
}

void draw_bounding_box() {
    for (const detection& d : copy_detections()) {
        // The skip comes before d.c is used as an index into the labels and colours.
        if (d.prob == 0) continue;
        const std::string text = box_label(label_file_map[d.c], d.prob);
        img.draw_rect(truncate_to_int(d.bbox.x), truncate_to_int(d.bbox.y), truncate_to_int(d.bbox.w),
                      truncate_to_int(d.bbox.h), text.c_str(), box_color[d.c]);
    }
}

int print_result(Image* image) {
    unsigned y = kTimingTop;
    for (const TimingLine& line : timing_lines()) {
        image->write_string_rgb(timing_text(line.prefix, line.milliseconds), 2, kTimingMargin, y, kTimingScale,
                                kTimingColour);
        y += kTimingPitch;
    }

    unsigned line = 1;
    for (const detection& d : copy_detections()) {
        if (d.prob == 0) continue;
        image->write_string_rgb(list_line(label_file_map[d.c], d.prob), 1, 50, 30 * line + 20, kListScale,
                                box_color[d.c]);
        ++line;
    }
    return 0;
}

void set_picture_size(PictureSize size) {
    picture_size = size;
}

void compose_picture() {
    img.convert_format();
    draw_zone_outlines();  // under the boxes
    if (!draw_output_boxes()) draw_bounding_box();
    if (picture_size == PictureSize::frame_640x480) {
        print_timings_on_frame();
        return;
    }
    // Scaling to twice the size comes before print_result, whose positions are canvas pixels; text
    // written earlier would be enlarged with the frame.
    img.convert_size(640, 1280, 480, 960, true);
    print_result(&img);
}

FinishedPicture finished_picture() {
    const std::uint8_t* pixels = img.picture(img.get_buf_id());
    if (picture_size == PictureSize::frame_640x480) return {pixels, 640, 480};
    return {pixels, 1920, 1080};
}
