#include "app/presentation.h"

#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app_state.h"
#include "app/presentation_format.h"
#include "image/box_color.h"
#include "postproc/output_decode.h"

namespace {

constexpr unsigned kTimingColour = 0xFFF000;
constexpr float kTimingScale = 0.8f;
constexpr float kListScale = 0.7f;

}  // namespace

std::vector<detection> copy_detections() {
    std::lock_guard<std::mutex> guard(mtx);
    return det;
}

void draw_bounding_box() {
    for (const detection& d : copy_detections()) {
        if (d.prob == 0) continue;
        const std::string text = box_label(label_file_map[d.c], d.prob);
        img.draw_rect(static_cast<int>(d.bbox.x), static_cast<int>(d.bbox.y), static_cast<int>(d.bbox.w),
                      static_cast<int>(d.bbox.h), text.c_str(), box_color[d.c]);
    }
}

int print_result(Image* image) {
    const double pre = pre_time.load(), ai = ai_time.load(), post = post_time.load();
    image->write_string_rgb(timing_text("Total AI Time : ", ai + pre + post), 2, 10, 50, kTimingScale, kTimingColour);
    image->write_string_rgb(timing_text("  Inference   : ", ai), 2, 10, 80, kTimingScale, kTimingColour);
    image->write_string_rgb(timing_text("  PreProcess  : ", pre), 2, 10, 110, kTimingScale, kTimingColour);
    image->write_string_rgb(timing_text("  PostProcess : ", post), 2, 10, 140, kTimingScale, kTimingColour);

    unsigned line = 1;
    for (const detection& d : copy_detections()) {
        if (d.prob == 0) continue;
        image->write_string_rgb(list_line(label_file_map[d.c], d.prob), 1, 50, 30 * line + 20, kListScale,
                                box_color[d.c]);
        ++line;
    }
    return 0;
}

void compose_picture() {
    img.convert_format();
    draw_bounding_box();
    img.convert_size(640, 1280, 480, 960, true);
    print_result(&img);
}

#ifndef VISICAM_LOCAL_DISPLAY
void publish_picture() {
    // Per-frame scratch of the image thread, reused so that encoding allocates nothing new.
    thread_local cv::Mat bgr;
    thread_local std::vector<uchar> jpeg;
    static const std::vector<int> quality{cv::IMWRITE_JPEG_QUALITY, 80};

    const cv::Mat picture(1080, 1920, CV_8UC4, img.get_img(img.get_buf_id()));
    cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    cv::imencode(".jpg", bgr, jpeg, quality);
    g_ws.setFrame(jpeg);
    g_ws.setJSON(detections_json(copy_detections(), pre_time.load(), ai_time.load(), post_time.load()));
}
#endif
