#pragma once
// Fixed geometry of the YOLOv6 detection network: 640 x 640 input, three scales, 80 classes.

#include <cstddef>
#include <initializer_list>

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

// The scale whose output of `values_per_cell` floats a cell has `count` floats, or nullptr:
// kBoxValues for the box distances, kClasses for the class scores.
constexpr const Scale* scale_of_output(long long count, int values_per_cell) {
    for (const Scale* s : {&kScale80, &kScale40, &kScale20}) {
        if (static_cast<long long>(values_per_cell) * s->cells() == count) return s;
    }
    return nullptr;
}

inline constexpr int kAnchors = kScale80.cells() + kScale40.cells() + kScale20.cells();  // 8400
inline constexpr std::size_t kTableFloats = std::size_t{kTableRows} * kAnchors;          // 705600

}  // namespace yolo
