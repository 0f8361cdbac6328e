#include "postproc/box.h"

#include <array>
#include <span>

namespace {

inline float area(const Box& b) {
    return b.w * b.h;
}

// Compares entry i with entry j of the same class. Returns true when i lost (the caller
// stops scanning for i); otherwise j may have lost and been marked.
inline bool settle_pair(detection& di, detection& dj, float th_nms) {
    const float inter = box_intersection(di.bbox, dj.bbox);
    const float area_i = area(di.bbox);
    const float area_j = area(dj.bbox);
    const bool contained = inter > 0 && (inter >= area_i - 1 || inter >= area_j - 1);
    const bool duplicate = inter / (area_i + area_j - inter) > th_nms || contained;
    if (!duplicate) return false;
    if (dj.prob < di.prob) {
        dj.prob = 0;
        return false;
    }
    di.prob = 0;
    return true;
}

// Class ids of the decoder's lists; lists with other ids take the plain scan.
constexpr int kChainedClasses = 80;

// Walks every later entry for each i, skipping other classes: the order-defining loop.
void suppress_by_scan(std::span<detection> list, float th_nms) {
    const std::size_t n = list.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (list[i].prob == 0) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (list[j].prob == 0 || list[j].c != list[i].c) continue;
            if (settle_pair(list[i], list[j], th_nms)) break;
        }
    }
}

// The same walk, but each i visits only the later entries of its own class through a
// per-class chain of indices. Entries of other classes are skipped by the plain scan
// anyway, so the pairs compared and their order are the same.
void suppress_by_class_chain(std::span<detection> list, float th_nms, std::vector<int>& next_of_class) {
    const int n = static_cast<int>(list.size());
    next_of_class.resize(list.size());
    std::array<int, kChainedClasses> following{};
    following.fill(n);
    for (int k = n - 1; k >= 0; --k) {
        next_of_class[k] = following[list[k].c];
        following[list[k].c] = k;
    }
    for (int i = 0; i < n; ++i) {
        if (list[i].prob == 0) continue;
        for (int j = next_of_class[i]; j < n; j = next_of_class[j]) {
            if (list[j].prob == 0) continue;
            if (settle_pair(list[i], list[j], th_nms)) break;
        }
    }
}

}  // namespace

void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms, std::vector<int>& next_of_class) {
    if (size < 1) return;
    const std::span<detection> head(list.data(), std::min(list.size(), static_cast<std::size_t>(size)));
    for (const detection& d : head) {
        if (d.c < 0 || d.c >= kChainedClasses) return suppress_by_scan(head, th_nms);
    }
    suppress_by_class_chain(head, th_nms, next_of_class);
}

void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms) {
    std::vector<int> next_of_class;
    filter_boxes_nms(list, size, th_nms, next_of_class);
}
