#pragma once
// Candidate selection over the 84 x 8400 table: per anchor, the best class score (first class
// wins ties, running maximum from 0, strictly-greater updates); anchors whose best score is
// above 0.5 become detections, in anchor order.
//
// The class rows are scanned as they lie in the table, a tile of anchors at a time, so the
// table is never transposed.

#include <vector>

#include "postproc/box.h"
#include "postproc/simd.h"

// Appends the candidates of `table` to `out`. With out's capacity reserved for 8400 entries
// it never allocates.
void collect_candidates(const float* table, std::vector<detection>& out);

namespace kernels::portable {
void collect_candidates(const float* table, std::vector<detection>& out);
}
#ifdef VISICAM_POSTPROC_VECTOR
namespace kernels::vectorised {
void collect_candidates(const float* table, std::vector<detection>& out);
}
#endif
