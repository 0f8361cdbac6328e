/*
 * Finds the best class score of each anchor and appends a detection where that score beats the
 * threshold. Work goes tile by tile: the class rows update a tile's running maxima, then a second
 * pass over the tile emits the winners, which keeps the output in anchor order. The scalar and
 * four-lane versions follow the same rule, and the build setting decides which one the public
 * function calls.
 */
#include "postproc/candidates.h"

#include "postproc/yolo_geometry.h"

namespace {

using yolo::kAnchors;

// Anchors per tile: 8400 = 15 x 560, and 560 is a multiple of every vector width used.
// A tile's running maxima and classes (4.5 KB) stay in the first-level cache while the
// 80 class rows stream past.
constexpr int kTile = 560;
// The loops below have no remainder handling, so a tile must divide the anchors exactly (8400 /
// 560 = 15) and split into whole vectors.
static_assert(kAnchors % kTile == 0 && kTile % 8 == 0);

inline const float* score_row(const float* table, int cls) {
    // Box values fill rows 0-3, so the scores of class 0 start at float 4 * 8400 = 33600.
    return table + static_cast<std::size_t>(yolo::kBoxValues + cls) * kAnchors;
}

inline void append_candidate(const float* table, int anchor, int cls, float score, std::vector<detection>& out) {
    out.push_back(detection{
        Box{table[anchor], table[kAnchors + anchor], table[2 * kAnchors + anchor], table[3 * kAnchors + anchor]}, cls,
        score});
}

}  // namespace

namespace kernels::portable {

void collect_candidates(const float* table, std::vector<detection>& out, float threshold) {
    for (int first = 0; first < kAnchors; first += kTile) {
        // Starting from 0 means negative scores never win; an anchor with no score above 0 keeps
        // score 0 and class 0, and passes only a negative threshold.
        float best[kTile] = {};
        int best_class[kTile] = {};
        for (int cls = 0; cls < yolo::kClasses; ++cls) {
            const float* row = score_row(table, cls) + first;
            for (int i = 0; i < kTile; ++i) {
                if (row[i] > best[i]) {
                    best[i] = row[i];
                    best_class[i] = cls;
                }
            }
        }
        for (int i = 0; i < kTile; ++i) {
            if (best[i] > threshold) append_candidate(table, first + i, best_class[i], best[i], out);
        }
    }
}

}  // namespace kernels::portable

#ifdef VISICAM_POSTPROC_VECTOR
namespace kernels::vectorised {

using namespace simd;

void collect_candidates(const float* table, std::vector<detection>& out, float threshold) {
    constexpr int kVectors = kTile / 4;
    const f32x4 above = splat_f32(threshold);
    for (int first = 0; first < kAnchors; first += kTile) {
        f32x4 best[kVectors];
        i32x4 best_class[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            best[v] = splat_f32(0.0f);
            best_class[v] = splat_i32(0);
        }
        for (int cls = 0; cls < yolo::kClasses; ++cls) {
            const float* row = score_row(table, cls) + first;
            const i32x4 cls_lanes = splat_i32(cls);
            for (int v = 0; v < kVectors; ++v) {
                const f32x4 score = load_f32x4(row + 4 * v);
                // NaN compares false, exactly as in the scalar scan.
                const i32x4 higher = score > best[v];
                best[v] = higher ? score : best[v];
                // The same mask picks both score and class, so the two stay paired; an equal score
                // leaves the earlier class in place.
                best_class[v] = higher ? cls_lanes : best_class[v];
            }
        }
        for (int v = 0; v < kVectors; ++v) {
            const i32x4 passed = best[v] > above;
            // Comparison lanes are all ones or zero, so a zero OR means none passed and four
            // anchors are skipped with one test.
            if ((passed[0] | passed[1] | passed[2] | passed[3]) == 0) continue;
            // Lanes ascend with the anchor number, which gives the same output order as the scalar
            // version.
            for (int lane = 0; lane < 4; ++lane) {
                if (passed[lane])
                    append_candidate(table, first + 4 * v + lane, best_class[v][lane], best[v][lane], out);
            }
        }
    }
}

}  // namespace kernels::vectorised
#endif

void collect_candidates(const float* table, std::vector<detection>& out, float threshold) {
#ifdef VISICAM_POSTPROC_VECTOR
    kernels::vectorised::collect_candidates(table, out, threshold);
#else
    kernels::portable::collect_candidates(table, out, threshold);
#endif
}
