#include "postproc/output_decode.h"

#include <cmath>
#include <limits>
#include <span>

#include <spdlog/spdlog.h>

#include "postproc/decoder.h"

float output_dfl80[yolo::kScale80.distance_floats()];
float output_dfl40[yolo::kScale40.distance_floats()];
float output_dfl20[yolo::kScale20.distance_floats()];
float output_class80[yolo::kScale80.score_floats()];
float output_class40[yolo::kScale40.score_floats()];
float output_class20[yolo::kScale20.score_floats()];
float tarvoai_output_buf[yolo::kTableFloats];

std::vector<detection> det;
std::mutex mtx;

output_targets application_outputs() {
    return {output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20};
}

float* output_destination(const output_targets& to, long long count) {
    switch (count) {
        case yolo::kScale20.distance_floats():
            return to.dfl20;
        case yolo::kScale40.distance_floats():
            return to.dfl40;
        case yolo::kScale80.distance_floats():
            return to.dfl80;
        case yolo::kScale20.score_floats():
            return to.class20;
        case yolo::kScale40.score_floats():
            return to.class40;
        case yolo::kScale80.score_floats():
            return to.class80;
        default:
            return nullptr;
    }
}

int truncate_to_int(float v) {
    if (std::isnan(v)) return 0;
    // 2^31 is exact in single precision; everything at or above it saturates.
    if (v >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

namespace {

// The probability as a percentage rounded to one decimal (halves away from zero). Dividing by
// 10 in single precision gives the float nearest to that decimal, which prints as exactly
// that decimal (87.7); multiplying by 0.1f would print 87.700005.
float percent_one_decimal(float prob) {
    return std::round(prob * 1000.0f) / 10.0f;
}

void log_detections(std::span<const detection> list) {
    int shown = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const detection& d = list[k];
        if (d.prob == 0) continue;
        ++shown;
        spdlog::info(" Bounding Box Number : {}", k + 1);
        spdlog::info(" Bounding Box        : (X, Y, W, H) = ({}, {}, {}, {})", truncate_to_int(d.bbox.x),
                     truncate_to_int(d.bbox.y), truncate_to_int(d.bbox.w), truncate_to_int(d.bbox.h));
        spdlog::info(" Detected Class      : {} (Class {})", label_file_map[static_cast<std::size_t>(d.c)], d.c);
        spdlog::info(" Probability         : {} %", percent_one_decimal(d.prob));
    }
    spdlog::info(" Bounding Box Count  : {}", shown);
}

}  // namespace

void R_Post_Proc(const float* data) {
    R_Post_Proc_with(data, DecodeSettings{});
}

void R_Post_Proc_with(const float* data, const DecodeSettings& settings) {
    // The decoding thread's own decoder and candidate list: after its first frame, decoding
    // allocates nothing (det still grows when a frame has more entries than any before).
    thread_local detection_decoder decoder;
    thread_local std::vector<detection> candidates;
    decoder.decode(data, candidates, settings.threshold);
    if (settings.filter) settings.filter(candidates);
    log_detections(candidates);
    const std::lock_guard lock(mtx);
    det.assign(candidates.begin(), candidates.end());
}
