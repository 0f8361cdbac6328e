// One round of matching: pairs rows (tracks) with columns (detections) so that the summed
// similarity is largest, solved by dlib's max_cost_assignment (Hungarian method on integer
// costs; the matrix is padded square with zero rows or columns).
#pragma once

#include <vector>

namespace track {

// `similarity` is rows x cols, row-major, values in [0, 1]; entries below `min_similarity` (and
// any pair the caller ruled out by giving it 0 or less) are never paired.
// Returns, per row, the column matched or -1.
std::vector<int> assign_max_similarity(const std::vector<float>& similarity, int rows, int cols, float min_similarity);

}  // namespace track
