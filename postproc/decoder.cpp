/*
 * Gathers a table's candidates into the caller's emptied list, then suppresses overlapping ones in
 * place, using the member scratch for the class chains.
 */
#include "postproc/decoder.h"

#include "postproc/yolo_geometry.h"

namespace {
constexpr float kSuppressionIou = 0.5f;
}

detection_decoder::detection_decoder() {
    next_of_class_.reserve(yolo::kAnchors);
}

void detection_decoder::decode(const float* table, std::vector<detection>& out, float threshold) {
    out.clear();
    out.reserve(yolo::kAnchors);
    collect_candidates(table, out, threshold);
    filter_boxes_nms(out, static_cast<int>(out.size()), kSuppressionIou, next_of_class_);
}
