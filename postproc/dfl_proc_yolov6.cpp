#include "postproc/dfl_proc_yolov6.h"

#include <cstring>

#include "postproc/yolo_geometry.h"

namespace {

using yolo::Scale;

// Centre-size boxes of one scale written to four planes that may live anywhere (a fresh
// array or the rows of the candidate table), in single precision in this exact order of
// operations so every caller gets the same bits.
void boxes_of_scale(const float* distances, const Scale& scale, float* cx, float* cy, float* w, float* h) {
    const int cells = scale.cells();
    const float* left = distances;
    const float* top = distances + cells;
    const float* right = distances + 2 * cells;
    const float* bottom = distances + 3 * cells;
    const float stride = static_cast<float>(scale.stride);
    for (int r = 0; r < scale.grid; ++r) {
        const float anchor_y = static_cast<float>(r) + 0.5f;
        for (int c = 0; c < scale.grid; ++c) {
            const int k = r * scale.grid + c;
            const float anchor_x = static_cast<float>(c) + 0.5f;
            const float x1 = anchor_x - left[k];
            const float y1 = anchor_y - top[k];
            const float x2 = anchor_x + right[k];
            const float y2 = anchor_y + bottom[k];
            cx[k] = ((x2 + x1) * 0.5f) * stride;
            cy[k] = ((y2 + y1) * 0.5f) * stride;
            w[k] = (x2 - x1) * stride;
            h[k] = (y2 - y1) * stride;
        }
    }
}

// One scale's boxes straight into rows 0-3 of the table, at the scale's first anchor column.
void place_scale_boxes(const float* distances, const Scale& scale, float* out) {
    float* column = out + scale.first_anchor;
    boxes_of_scale(distances, scale, column, column + yolo::kAnchors, column + 2 * yolo::kAnchors,
                   column + 3 * yolo::kAnchors);
}

// One scale's score planes into rows 4-83 of the table, at the scale's first anchor column.
void place_scale_scores(const float* scores, const Scale& scale, float* out) {
    float* column = out + scale.first_anchor;
    const std::size_t plane_bytes = sizeof(float) * static_cast<std::size_t>(scale.cells());
    for (int c = 0; c < yolo::kClasses; ++c) {
        std::memcpy(column + static_cast<std::size_t>(yolo::kBoxValues + c) * yolo::kAnchors,
                    scores + static_cast<std::size_t>(c) * scale.cells(), plane_bytes);
    }
}

}  // namespace

std::vector<float> DFL::split_dfl(const float* src, int n) const {
    const Scale* scale = yolo::scale_of_output(n, yolo::kBoxValues);
    if (scale == nullptr) return {};
    std::vector<float> planes(static_cast<std::size_t>(n));
    const int cells = scale->cells();
    float* base = planes.data();
    boxes_of_scale(src, *scale, base, base + cells, base + 2 * cells, base + 3 * cells);
    return planes;
}

void DFL::DFL_Proc(const float* dfl80, const float* dfl40, const float* dfl20, const float* cls80, const float* cls40,
                   const float* cls20, float* out) const {
    place_boxes(dfl80, dfl40, dfl20, out);
    place_scale_scores(cls80, yolo::kScale80, out);
    place_scale_scores(cls40, yolo::kScale40, out);
    place_scale_scores(cls20, yolo::kScale20, out);
}

void DFL::place_boxes(const float* dfl80, const float* dfl40, const float* dfl20, float* out) const {
    place_scale_boxes(dfl80, yolo::kScale80, out);
    place_scale_boxes(dfl40, yolo::kScale40, out);
    place_scale_boxes(dfl20, yolo::kScale20, out);
}
