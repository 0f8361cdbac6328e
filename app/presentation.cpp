#include "app/presentation.h"

#include <mutex>
#include <string>

#include "app/app_state.h"
#include "app/presentation_format.h"
#include "app/program_output.h"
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
        img.draw_rect(truncate_to_int(d.bbox.x), truncate_to_int(d.bbox.y), truncate_to_int(d.bbox.w),
                      truncate_to_int(d.bbox.h), text.c_str(), box_color[d.c]);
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
    if (!draw_output_boxes()) draw_bounding_box();
    img.convert_size(640, 1280, 480, 960, true);
    print_result(&img);
}
