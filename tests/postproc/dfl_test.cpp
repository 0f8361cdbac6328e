// Box head: distances to centre-size boxes per scale, and the assembly of the candidate table.

#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/dfl_proc_yolov6.h"
#include "postproc/reference_postproc.h"
#include "postproc/yolo_geometry.h"

namespace {

using Split = std::vector<float> (*)(const float*, int);

// A member function does not fit the plain pointer type, so this wrapper makes a temporary DFL and
// puts it on equal terms with the reference.
std::vector<float> split_optimised(const float* src, int n) {
    return DFL().split_dfl(src, n);
}

// The lambdas and sizes state the expected box independently of the code under test, in terms of
// cell and stride.
struct split_case {
    const char* name;
    int n;             // distance floats of the scale
    float l, t, r, b;  // the same distances in every cell
    // Expected box of cell (row, col) with the scale's stride.
    float (*cx)(int row, int col, float stride);
    float (*cy)(int row, int col, float stride);
    float w, h;  // in strides
};

// Width is left plus right, height is top plus bottom, and the centre moves by half the
// difference: left 0 and right 2 shift it one cell, from c + 0.5 to c + 1.5, with a width of 2.
// The inputs are chosen so that every result is exact in float, which permits equality checks.
const split_case kSplitCases[] = {
    {"zero_distances_stride8", 25600, 0, 0, 0, 0, [](int, int c, float s) { return s * (c + 0.5f); },
     [](int r, int, float s) { return s * (r + 0.5f); }, 0, 0},
    {"unit_distances_stride32", 1600, 1, 1, 1, 1, [](int, int c, float s) { return s * (c + 0.5f); },
     [](int r, int, float s) { return s * (r + 0.5f); }, 2, 2},
    {"left0_right2_moves_centre_stride8", 25600, 0, 0, 2, 0, [](int, int c, float s) { return s * (c + 1.5f); },
     [](int r, int, float s) { return s * (r + 0.5f); }, 2, 0},
    {"unit_distances_stride16", 6400, 1, 0.5f, 1, 0.5f, [](int, int c, float s) { return s * (c + 0.5f); },
     [](int r, int, float s) { return s * (r + 0.5f); }, 2, 1},
};

class SplitDfl : public testing::TestWithParam<std::tuple<split_case, Split>> {};

TEST_P(SplitDfl, BoxesSitOnTheCellCentresOfTheScale) {
    const auto& [tc, split] = GetParam();
    const int cells = tc.n / 4;
    // The grid is square, so its side is the root of the cell count: 25600 floats give 6400 cells,
    // a side of 80 and a stride of 640 / 80 = 8.
    const int grid = static_cast<int>(std::lround(std::sqrt(cells)));
    const float stride = 640.0f / static_cast<float>(grid);
    std::vector<float> src;
    // The layout is planar: all left distances, then all top, right and bottom ones.
    for (const float d : {tc.l, tc.t, tc.r, tc.b}) src.insert(src.end(), static_cast<std::size_t>(cells), d);
    const std::vector<float> src_before = src;
    const std::vector<float> boxes = split(src.data(), tc.n);
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(tc.n));
    for (int r = 0; r < grid; ++r) {
        for (int c = 0; c < grid; ++c) {
            const int k = r * grid + c;
            // The output is planar too: centre x, centre y, width and height each take one run of
            // cells, in row order.
            ASSERT_EQ(boxes[k], tc.cx(r, c, stride)) << r << "," << c;
            ASSERT_EQ(boxes[cells + k], tc.cy(r, c, stride)) << r << "," << c;
            ASSERT_EQ(boxes[2 * cells + k], tc.w * stride);
            ASSERT_EQ(boxes[3 * cells + k], tc.h * stride);
        }
    }
    // The split must leave its input as it found it.
    EXPECT_EQ(src, src_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitDfl,
                         testing::Combine(testing::ValuesIn(kSplitCases),
                                          testing::Values(&split_optimised, &reference::split_dfl)),
                         [](const auto& info) {
                             // The two splits share case names, so the reference gets a suffix to
                             // keep the names unique.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == &reference::split_dfl ? "_reference" : "");
                         });

// The outermost centres lie half a cell inside the 640 pixel frame: 0.5 * 8 = 4 and 79.5 * 8 =
// 636. Element 6400 opens the y plane.
TEST(SplitDfl, FirstAndLastCentresOfTheStride8Grid) {
    const std::vector<float> zeros(25600, 0.0f);
    const std::vector<float> boxes = DFL().split_dfl(zeros.data(), 25600);
    EXPECT_EQ(boxes[0], 4.0f);
    EXPECT_EQ(boxes[6400], 4.0f);
    EXPECT_EQ(boxes[6399], 636.0f);
    EXPECT_EQ(boxes[6400 + 6399], 636.0f);
}

// A count of 100 gives 25 cells, a perfect 5 by 5 square, so being square is not enough: the count
// must belong to a known scale.
TEST(SplitDfl, UnsupportedCountGivesAnEmptyArray) {
    const std::vector<float> src(100, 1.0f);
    EXPECT_TRUE(DFL().split_dfl(src.data(), 100).empty());
    EXPECT_TRUE(reference::split_dfl(src.data(), 100).empty());
}

// Every input value names its destination: score of class c at anchor a is c * 10000 + a,
// distances are the cell's own index. The table starts as NaN everywhere, so an element
// that is not written shows up.
TEST(DflProc, WritesEveryElementInAnchorOrder) {
    const yolo::Scale* scales[] = {&yolo::kScale80, &yolo::kScale40, &yolo::kScale20};
    std::vector<float> distances[3];
    std::vector<float> scores[3];
    for (int s = 0; s < 3; ++s) {
        const yolo::Scale& sc = *scales[s];
        for (int plane = 0; plane < 4; ++plane) {
            for (int k = 0; k < sc.cells(); ++k) distances[s].push_back(static_cast<float>(plane + k % 7) * 0.25f);
        }
        for (int c = 0; c < yolo::kClasses; ++c) {
            // Anchors stay below 10000, so no two scores are equal. The largest, 798399, is far
            // below 2^24, so each is exact in float.
            for (int k = 0; k < sc.cells(); ++k)
                scores[s].push_back(static_cast<float>(c * 10000 + sc.first_anchor + k));
        }
    }
    std::vector<float> table(yolo::kTableFloats, NAN);
    DFL().DFL_Proc(distances[0].data(), distances[1].data(), distances[2].data(), scores[0].data(), scores[1].data(),
                   scores[2].data(), table.data());
    for (int s = 0; s < 3; ++s) {
        const yolo::Scale& sc = *scales[s];
        // Only the box values come from the reference; where they belong is worked out here, by
        // adding the scale's first anchor to the cell index.
        const std::vector<float> boxes = reference::split_dfl(distances[s].data(), sc.distance_floats());
        for (int k = 0; k < sc.cells(); ++k) {
            const int a = sc.first_anchor + k;
            for (int row = 0; row < 4; ++row) {
                // Comparing bits is stricter than comparing floats, which would accept -0 for 0.
                ASSERT_EQ(std::bit_cast<uint32_t>(table[row * 8400 + a]),
                          std::bit_cast<uint32_t>(boxes[row * sc.cells() + k]))
                    << "row " << row << " anchor " << a;
            }
        }
    }
    for (int c = 0; c < yolo::kClasses; ++c) {
        for (int a = 0; a < yolo::kAnchors; ++a) {
            ASSERT_EQ(table[(4 + c) * 8400 + a], static_cast<float>(c * 10000 + a)) << "class " << c << " anchor " << a;
        }
    }
}

}  // namespace
