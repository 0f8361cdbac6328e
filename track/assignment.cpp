#include "track/assignment.h"

#include <algorithm>
#include <cmath>

#include <dlib/optimization/max_cost_assignment.h>

namespace track {
namespace {

// Similarities become integer costs at this resolution.
constexpr float kScale = 10000.0f;

}  // namespace

std::vector<int> assign_max_similarity(const std::vector<float>& similarity, int rows, int cols, float min_similarity) {
    std::vector<int> match(static_cast<std::size_t>(std::max(rows, 0)), -1);
    if (rows <= 0 || cols <= 0) return match;
    const int n = std::max(rows, cols);
    dlib::matrix<long> cost(n, n);
    cost = 0;
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const float s = similarity[static_cast<std::size_t>(r) * cols + c];
            if (s >= min_similarity && s > 0 && std::isfinite(s)) {
                cost(r, c) = std::lround(std::min(s, 1.0f) * kScale);
                any = true;
            }
        }
    }
    if (!any) return match;
    const std::vector<long> solved = dlib::max_cost_assignment(cost);
    for (int r = 0; r < rows; ++r) {
        const long c = solved[static_cast<std::size_t>(r)];
        if (c < cols && cost(r, c) > 0) match[static_cast<std::size_t>(r)] = static_cast<int>(c);
    }
    return match;
}

}  // namespace track
