#pragma once
// Detection records and class-aware non-maximum suppression on centre-size boxes.

#include <algorithm>
#include <cstdint>
#include <vector>

// A box by its centre and size, in pixels of the 640 x 640 network input.
struct Box {
    float x;  // centre x
    float y;  // centre y
    float w;  // width
    float h;  // height
};

// One decoded candidate. A prob of exactly 0 marks an entry that suppression removed;
// every reader skips such entries.
struct detection {
    Box bbox;
    int32_t c;   // class id, index into label_file_map
    float prob;  // confidence in 0..1
};

// Length of the overlap of the intervals centred on x1 and x2 with widths w1 and w2;
// negative when the intervals are apart.
inline float overlap(float x1, float w1, float x2, float w2) {
    const float right = std::min(x1 + w1 * 0.5f, x2 + w2 * 0.5f);
    const float left = std::max(x1 - w1 * 0.5f, x2 - w2 * 0.5f);
    return right - left;
}

// Intersection area; boxes that are apart or only touch give 0.
inline float box_intersection(Box a, Box b) {
    const float ow = overlap(a.x, a.w, b.x, b.w);
    const float oh = overlap(a.y, a.h, b.y, b.h);
    if (ow < 0 || oh < 0) return 0;
    return ow * oh;
}

inline float box_union(Box a, Box b) {
    return a.w * a.h + b.w * b.h - box_intersection(a, b);
}

// Intersection over union; two boxes of zero area give NaN.
inline float box_iou(Box a, Box b) {
    return box_intersection(a, b) / box_union(a, b);
}

// Marks the loser of every duplicate same-class pair among the first `size` entries by
// setting its prob to 0, walking the list in its own order (no sorting, nothing removed).
// A pair is duplicate when its IoU is above th_nms, or when the boxes intersect (area above 0)
// and one lies inside the other up to one square pixel; the entry with the lower probability
// loses, the earlier one on ties. Without a shared area only the IoU test can apply, so a box
// under one square pixel (or of negative size) suppresses only boxes it overlaps.
// A size larger than the list is clamped to the list's length.
//
// `next_of_class` is scratch (per-class chains of indices) that the caller keeps between calls:
// it only grows, so once it has held a list of the same length the call allocates nothing.
// Touches nothing else.
void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms, std::vector<int>& next_of_class);

// The same with scratch of its own, allocated per call.
void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms);
