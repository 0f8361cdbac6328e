#pragma once
// Box head of the YOLOv6 network: edge distances per grid cell to centre-size boxes, and the
// assembly of the 84 x 8400 candidate table that the decoder reads.

#include <vector>

// Stateless; one instance may serve any number of calls from any thread.
class DFL {
public:
    // Box planes (centre x, centre y, width, height; input pixels) from the four distance
    // planes (left, top, right, bottom; grid cells) of one scale, n = 25600, 6400 or 1600
    // floats. Any other n gives an empty array.
    std::vector<float> split_dfl(const float* src, int n) const;

    // Writes all 84 x 8400 floats of `out`: rows 0-3 the boxes of the three scales, rows
    // 4-83 the class scores as they come, anchors of the stride-8 grid first, then stride 16,
    // then stride 32, each row-major. Inputs are only read; nothing is allocated.
    void DFL_Proc(const float* dfl80, const float* dfl40, const float* dfl20, const float* cls80, const float* cls40,
                  const float* cls20, float* out) const;

    // Writes rows 0-3 of `out` (the boxes) exactly as DFL_Proc does and leaves rows 4-83 as they
    // are: for class scores that are already in place (collect_outputs_into_table).
    void place_boxes(const float* dfl80, const float* dfl40, const float* dfl20, float* out) const;
};
