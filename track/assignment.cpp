#include "track/assignment.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <dlib/optimization/max_cost_assignment.h>

namespace track {
namespace {

// Similarities become integer costs at this resolution.
constexpr float kScale = 10000.0f;

int find_root(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

std::vector<int> assign_max_similarity(const std::vector<float>& similarity, int rows, int cols, float min_similarity) {
    std::vector<int> match(static_cast<std::size_t>(std::max(rows, 0)), -1);
    if (rows <= 0 || cols <= 0) return match;
    const auto cost_of = [&](int r, int c) -> long {
        const float s = similarity[static_cast<std::size_t>(r) * cols + c];
        if (!(s >= min_similarity && s > 0 && std::isfinite(s))) return 0;
        return std::lround(std::min(s, 1.0f) * kScale);
    };
    // Rows and columns that share no candidate pair are independent problems: solving each group
    // alone gives the same optimum and keeps the cubic solver on a few rows at a time (objects far
    // apart never compete for a detection). Nodes: rows 0..rows-1, columns rows..rows+cols-1.
    std::vector<int> parent(static_cast<std::size_t>(rows + cols));
    std::iota(parent.begin(), parent.end(), 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (cost_of(r, c) > 0) parent[find_root(parent, r)] = find_root(parent, rows + c);
        }
    }
    std::vector<std::vector<int>> group_rows(parent.size()), group_cols(parent.size());
    for (int r = 0; r < rows; ++r) group_rows[find_root(parent, r)].push_back(r);
    for (int c = 0; c < cols; ++c) group_cols[find_root(parent, rows + c)].push_back(c);
    for (std::size_t g = 0; g < parent.size(); ++g) {
        const std::vector<int>& gr = group_rows[g];
        const std::vector<int>& gc = group_cols[g];
        if (gr.empty() || gc.empty()) continue;
        if (gr.size() == 1 && gc.size() == 1) {
            match[gr[0]] = gc[0];  // a group has a pair only through a positive cost
            continue;
        }
        const long n = static_cast<long>(std::max(gr.size(), gc.size()));
        dlib::matrix<long> cost(n, n);
        cost = 0;
        for (std::size_t i = 0; i < gr.size(); ++i) {
            for (std::size_t j = 0; j < gc.size(); ++j) cost(i, j) = cost_of(gr[i], gc[j]);
        }
        const std::vector<long> solved = dlib::max_cost_assignment(cost);
        for (std::size_t i = 0; i < gr.size(); ++i) {
            const long j = solved[i];
            if (j < static_cast<long>(gc.size()) && cost(i, j) > 0) match[gr[i]] = gc[j];
        }
    }
    return match;
}

}  // namespace track
