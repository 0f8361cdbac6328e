#pragma once
// Network output collection and decoding: the six output buffers, the candidate table, the
// shared detection list and the class labels.
//
// Per frame, on the inference thread: get_result() (app/get_result.h) converts the outputs, the
// class scores straight into their rows of tarvoai_output_buf; DFL::place_boxes(...) adds the
// boxes, which makes the table DFL::DFL_Proc would build; then R_Post_Proc(tarvoai_output_buf).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "postproc/box.h"
#include "postproc/candidates.h"
#include "postproc/float16.h"
#include "postproc/yolo_geometry.h"

// Output buffers, channel-major, overwritten every frame. Written only by the inference
// thread (get_result); nobody else reads them. The application's get_result leaves the three
// class buffers alone (the scores go straight to the table); collect_outputs fills all six.
extern float output_dfl80[yolo::kScale80.distance_floats()];
extern float output_dfl40[yolo::kScale40.distance_floats()];
extern float output_dfl20[yolo::kScale20.distance_floats()];
extern float output_class80[yolo::kScale80.score_floats()];
extern float output_class40[yolo::kScale40.score_floats()];
extern float output_class20[yolo::kScale20.score_floats()];
// The 84 x 8400 candidate table (rows cx, cy, w, h, then class 0..79 scores).
extern float tarvoai_output_buf[yolo::kTableFloats];

// The latest frame's detections, suppressed entries included with prob 0 (readers skip
// them). Guarded by mtx: every writer and reader holds it while touching det.
extern std::vector<detection> det;
extern std::mutex mtx;

// The 80 class names; index = class id. Filled at static initialisation, read-only after.
extern const std::vector<std::string> label_file_map;

// Where the six outputs go; the application's buffers, or another set (tests, benchmarks).
struct output_targets {
    float* dfl80;
    float* dfl40;
    float* dfl20;
    float* class80;
    float* class40;
    float* class20;
};

output_targets application_outputs();

// The buffer for an output of `count` elements: the count alone decides, so outputs may come
// in any order. nullptr for counts the network does not produce.
float* output_destination(const output_targets& to, long long count);

inline constexpr int kOutputFloat32 = 0;
inline constexpr int kOutputFloat16 = 1;

// Moves one output's n elements into its buffer: a straight copy of single precision, the
// vectorised conversion of half precision.
struct block_copy {
    void operator()(int code, const void* source, float* destination, std::size_t n) const {
        if (code == kOutputFloat16) {
            float16_to_float32_block(static_cast<const uint16_t*>(source), destination, n);
        } else {
            std::memcpy(destination, source, n * sizeof(float));
        }
    }
};

namespace detail {
// Calls place(code, data, element count) for every output of `model` that has data, in the
// model's order. Returns 0, or -1 at the first output that is not 32-bit or 16-bit float (later
// outputs are not fetched).
template <class Model, class Place>
int for_each_float_output(Model& model, Place place) {
    const int count = model.GetNumOutput();
    for (int i = 0; i < count; ++i) {
        const auto [type, data, elements] = model.GetOutput(i);
        const int code = static_cast<int>(type);
        if (code != kOutputFloat32 && code != kOutputFloat16) {
            std::fputs("[ERROR] Output data type : not floating point.\n", stderr);
            return -1;
        }
        const void* source = data;
        if (source != nullptr) place(code, source, static_cast<long long>(elements));
    }
    return 0;
}
}  // namespace detail

// Copies every output of `model` into `to`, converting half precision. `Model` is anything
// with GetNumOutput() and GetOutput(i) giving (element type code, data pointer, element
// count), such as the model runtime wrapper. Returns 0, or -1 at the first output that is
// not 32-bit or 16-bit float (later outputs are not fetched). Outputs of other sizes, or
// without data, leave the buffers as they were.
template <class Model, class Copy = block_copy>
int collect_outputs(Model& model, const output_targets& to, Copy copy = {}) {
    return detail::for_each_float_output(model, [&](int code, const void* source, long long elements) {
        float* destination = output_destination(to, elements);
        if (destination != nullptr) copy(code, source, destination, static_cast<std::size_t>(elements));
    });
}

// As collect_outputs, except that the class scores go straight to their rows of the candidate
// table `table` (laid out as tarvoai_output_buf): each value lands where DFL::DFL_Proc would
// copy it from to.class80/40/20, which are not used. The scores are thus converted once into
// place instead of converted and then copied; the distances go to to.dfl80/40/20 as before, and
// DFL::place_boxes completes the table. Rows of outputs that are missing keep what they held.
template <class Model, class Copy = block_copy>
int collect_outputs_into_table(Model& model, const output_targets& to, float* table, Copy copy = {}) {
    return detail::for_each_float_output(model, [&](int code, const void* source, long long elements) {
        if (const yolo::Scale* scale = yolo::scale_of_output(elements, yolo::kClasses)) {
            const auto cells = static_cast<std::size_t>(scale->cells());
            const std::size_t plane_bytes = cells * (code == kOutputFloat16 ? sizeof(uint16_t) : sizeof(float));
            const auto* plane = static_cast<const unsigned char*>(source);
            float* row = table + static_cast<std::size_t>(yolo::kBoxValues) * yolo::kAnchors + scale->first_anchor;
            for (int c = 0; c < yolo::kClasses; ++c, plane += plane_bytes, row += yolo::kAnchors) {
                copy(code, plane, row, cells);
            }
        } else if (float* destination = output_destination(to, elements)) {
            copy(code, source, destination, static_cast<std::size_t>(elements));
        }
    });
}

// Decodes the 84 x 8400 table into det: detection_decoder::decode (decoder.h) on the calling
// thread's own decoder and list, four info lines per surviving detection and a count line on
// the default logger, then det replaced under mtx. The table is only read.
void R_Post_Proc(const float* data);

// What a caller may change in R_Post_Proc: the decode's threshold, and a filter that sees the
// decoded list (suppressed entries included) before it is logged and published and marks the
// entries it drops with prob 0, as suppression does, so no reader of det ever sees them.
struct DecodeSettings {
    float threshold = kDecodeThreshold;
    std::function<void(std::span<detection>)> filter;  // empty: every entry stays
};

// R_Post_Proc with `settings`; with the defaults it is R_Post_Proc exactly.
void R_Post_Proc_with(const float* data, const DecodeSettings& settings);

// Float to int by truncation toward zero, saturating at the int range, NaN to 0 (what the
// board's conversion instruction does, here without undefined behaviour on any machine).
int truncate_to_int(float v);
