#pragma once
// Fixed geometry of the YOLOv6 detection network: 640 x 640 input, three scales, 80 classes.

#include <cstddef>

namespace yolo {

inline constexpr int kClasses = 80;
inline constexpr int kBoxValues = 4;                      // cx, cy, w, h
inline constexpr int kTableRows = kBoxValues + kClasses;  // rows of the candidate table

struct Scale {
    int grid;          // cells per side
    int stride;        // input pixels per cell
    int first_anchor;  // column of the scale's first cell in the candidate table
    constexpr int cells() const { return grid * grid; }
    constexpr int distance_floats() const { return kBoxValues * cells(); }
    constexpr int score_floats() const { return kClasses * cells(); }
};

inline constexpr Scale kScale80{80, 8, 0};
inline constexpr Scale kScale40{40, 16, 6400};
inline constexpr Scale kScale20{20, 32, 8000};

inline constexpr int kAnchors = kScale80.cells() + kScale40.cells() + kScale20.cells();  // 8400
inline constexpr std::size_t kTableFloats = std::size_t{kTableRows} * kAnchors;          // 705600

}  // namespace yolo
