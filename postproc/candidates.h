#pragma once
// Candidate selection over the 84 x 8400 table: per anchor, the best class score (first class
// wins ties, running maximum from 0, strictly-greater updates); anchors whose best score is
// above the threshold (kDecodeThreshold, 0.5, unless the caller gives another) become
// detections, in anchor order.
//
// The class rows are scanned as they lie in the table, a tile of anchors at a time, so the
// table is never transposed.

#include <vector>

#include "postproc/box.h"
#include "postproc/simd.h"

// The decode's confidence threshold: a best score must be above it.
inline constexpr float kDecodeThreshold = 0.5f;

// Appends the candidates of `table` (best score above `threshold`) to `out`. With out's capacity
// reserved for 8400 entries it never allocates.
void collect_candidates(const float* table, std::vector<detection>& out, float threshold = kDecodeThreshold);

namespace kernels::portable {
void collect_candidates(const float* table, std::vector<detection>& out, float threshold = kDecodeThreshold);
}
#ifdef VISICAM_POSTPROC_VECTOR
namespace kernels::vectorised {
void collect_candidates(const float* table, std::vector<detection>& out, float threshold = kDecodeThreshold);
}
#endif
