// Box geometry and class-aware suppression, as a table of lists and the survivors each must
// leave, run through the decoder's suppression (both of its walks) and the reference.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/box.h"
#include "postproc/reference_postproc.h"

namespace {

// Suppression sets prob to zero and never removes an entry, so list and kept run in parallel,
// index for index.
struct nms_case {
    const char* name;
    std::vector<detection> list;
    int size;  // passed to filter_boxes_nms; -1 = the list's length
    // True means prob is unchanged, false means it must read 0; an entry that starts at 0 is
    // written as false.
    std::vector<bool> kept;
};

// x and y are the box centre, so d(15, 5, 30, 10, ...) spans 0..30 across and 0..10 down.
detection d(float x, float y, float w, float h, int c, float prob) {
    return {{x, y, w, h}, c, prob};
}

// Worked overlaps, threshold 0.5: spans 0..30 and 10..40 share 200 of 400, exactly 0.5, and both
// stay because the limit must be exceeded; 0..300 and 99.5..399.5 share 200.5 of 399.5, about
// 0.502, and the lower score goes. The small boxes inside large ones have an IoU of only 0.01, so
// containment decides there. In the chain, A-B share 70 of 130 (0.54) but A-C only 40 of 160
// (0.25): with A first, B is gone before it can suppress C, while with C first, B removes C and
// then falls to A.
const nms_case kCases[] = {
    {"iou_exactly_half_both_kept", {d(15, 5, 30, 10, 0, 0.9f), d(25, 5, 30, 10, 0, 0.8f)}, -1, {true, true}},
    {"iou_just_above_half_lower_suppressed",
     {d(150, 0.5f, 300, 1, 0, 0.9f), d(249.5f, 0.5f, 300, 1, 0, 0.8f)},
     -1,
     {true, false}},
    {"iou_just_above_half_earlier_lower_suppressed",
     {d(150, 0.5f, 300, 1, 0, 0.7f), d(249.5f, 0.5f, 300, 1, 0, 0.8f)},
     -1,
     {false, true}},
    {"identical_boxes_other_class_both_kept",
     {d(50, 50, 20, 20, 0, 0.9f), d(50, 50, 20, 20, 1, 0.8f)},
     -1,
     {true, true}},
    {"identical_boxes_equal_prob_earlier_loses",
     {d(50, 50, 20, 20, 3, 0.7f), d(50, 50, 20, 20, 3, 0.7f)},
     -1,
     {false, true}},
    {"small_inside_large_large_loses", {d(50, 50, 100, 100, 0, 0.6f), d(50, 50, 10, 10, 0, 0.9f)}, -1, {false, true}},
    {"small_inside_large_small_loses", {d(50, 50, 100, 100, 0, 0.9f), d(20, 20, 10, 10, 0, 0.6f)}, -1, {true, false}},
    // Degenerate boxes (under one square pixel, zero or negative size) suppress by containment
    // only what they share area with; far away or merely touching, both boxes stay.
    {"sub_pixel_box_far_away_keeps_the_other",
     {d(500, 500, 0.5f, 0.5f, 2, 0.9f), d(10, 10, 20, 20, 2, 0.8f), d(10, 10, 20, 20, 1, 0.8f)},
     -1,
     {true, true, true}},
    {"zero_width_box_far_away_keeps_the_other",
     {d(300, 300, 0, 40, 2, 0.9f), d(10, 10, 20, 20, 2, 0.8f)},
     -1,
     {true, true}},
    {"inverted_box_far_away_keeps_the_other",
     {d(300, 300, -4, 10, 2, 0.9f), d(10, 10, 20, 20, 2, 0.8f)},
     -1,
     {true, true}},
    {"sub_pixel_box_touching_an_edge_keeps_the_other",
     {d(60.25f, 50, 0.5f, 0.5f, 2, 0.9f), d(50, 50, 20, 20, 2, 0.8f)},
     -1,
     {true, true}},
    {"zero_size_boxes_at_one_point_both_kept", {d(50, 50, 0, 0, 0, 0.5f), d(50, 50, 0, 0, 0, 0.6f)}, -1, {true, true}},
    {"sub_pixel_box_inside_loses_to_the_larger",
     {d(50, 50, 20, 20, 2, 0.9f), d(55, 55, 0.5f, 0.5f, 2, 0.8f)},
     -1,
     {true, false}},
    {"sub_pixel_box_inside_suppresses_the_larger",
     {d(50, 50, 20, 20, 2, 0.6f), d(55, 55, 0.5f, 0.5f, 2, 0.9f)},
     -1,
     {false, true}},
    {"sub_pixel_box_straddling_an_edge_suppresses",
     {d(60, 50, 0.5f, 0.5f, 2, 0.9f), d(50, 50, 20, 20, 2, 0.8f)},
     -1,
     {true, false}},
    {"entries_at_zero_neither_suppress_nor_are_compared",
     {d(50, 50, 20, 20, 0, 0.0f), d(50, 50, 20, 20, 0, 0.5f), d(300, 300, 20, 20, 0, 0.0f)},
     -1,
     {false, true, false}},
    {"size_zero_changes_nothing", {d(50, 50, 20, 20, 0, 0.9f), d(50, 50, 20, 20, 0, 0.8f)}, 0, {true, true}},
    {"entries_beyond_size_untouched",
     {d(50, 50, 20, 20, 0, 0.9f), d(50, 50, 20, 20, 0, 0.8f), d(50, 50, 20, 20, 0, 0.7f)},
     1,
     {true, true, true}},
    {"empty_list", {}, -1, {}},
    // A overlaps B, B overlaps C, A and C apart: the outcome depends on the order.
    {"chain_in_order_abc",
     {d(100, 50, 100, 20, 0, 0.9f), d(130, 50, 100, 20, 0, 0.8f), d(160, 50, 100, 20, 0, 0.7f)},
     -1,
     {true, false, true}},
    {"chain_in_order_cba",
     {d(160, 50, 100, 20, 0, 0.7f), d(130, 50, 100, 20, 0, 0.8f), d(100, 50, 100, 20, 0, 0.9f)},
     -1,
     {false, false, true}},
    {"nan_box_never_duplicate", {d(50, 50, NAN, 20, 0, 0.5f), d(50, 50, 20, 20, 0, 0.9f)}, -1, {true, true}},
};

using Suppressor = void (*)(std::vector<detection>&, int, float);

struct variant {
    const char* name;
    Suppressor suppress;
    int class_offset;  // shifts the class ids out of the decoder's range: the plain walk
};

// The first two rows call the same function; only the class ids differ. Adding 1000 to every entry
// keeps equal classes equal, so the expected survivors are the same for both walks.
const variant kVariants[] = {
    {"chained", filter_boxes_nms, 0}, {"scan", filter_boxes_nms, 1000}, {"reference", reference::filter_boxes_nms, 0}};

class Suppression : public testing::TestWithParam<std::tuple<nms_case, variant>> {};

TEST_P(Suppression, LeavesExactlyTheExpectedSurvivors) {
    const auto& [tc, v] = GetParam();
    // Suppressors edit in place, so each run works on its own copy and the table row stays
    // available for comparison.
    std::vector<detection> list = tc.list;
    for (detection& e : list) e.c += v.class_offset;
    // The length stands in for -1 here; other sizes, such as 0 or 1, are passed on as they are.
    v.suppress(list, tc.size < 0 ? static_cast<int>(list.size()) : tc.size, 0.5f);
    ASSERT_EQ(list.size(), tc.list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        // Exact equality is intended: a survivor's score must not be recomputed or moved to
        // another index.
        EXPECT_EQ(list[k].prob, tc.kept[k] ? tc.list[k].prob : 0.0f) << "entry " << k;
        EXPECT_EQ(list[k].c, tc.list[k].c + v.class_offset);
        // Compares bytes because the NaN width in one case would not equal itself as a float.
        EXPECT_EQ(std::memcmp(&list[k].bbox, &tc.list[k].bbox, sizeof(Box)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Suppression, testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kVariants)),
                         [](const auto& info) {
                             // Case and variant names are joined because the test framework needs
                             // each generated name to be unique.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(SuppressionSize, LargerThanTheListIsClampedToIt) {
    std::vector<detection> list = {d(50, 50, 20, 20, 0, 0.9f), d(50, 50, 20, 20, 0, 0.8f)};
    filter_boxes_nms(list, 1000, 0.5f);
    EXPECT_EQ(list[0].prob, 0.9f);
    EXPECT_EQ(list[1].prob, 0.0f);
}

TEST(BoxGeometry, BoxesSharingAnEdgeDoNotIntersect) {
    const Box a{5, 5, 10, 10};
    const Box b{15, 5, 10, 10};
    // The spans are 0..10 and 10..20: the smaller right edge minus the larger left edge is 10 - 10
    // = 0. With no shared area the union is 100 + 100 = 200.
    EXPECT_EQ(overlap(a.x, a.w, b.x, b.w), 0.0f);
    EXPECT_EQ(box_intersection(a, b), 0.0f);
    EXPECT_EQ(reference::box_intersection(a, b), 0.0f);
    EXPECT_EQ(box_union(a, b), 200.0f);
}

TEST(BoxGeometry, IntervalsApartOverlapNegatively) {
    // Spans -5..5 and 15..25 give 5 - 15 = -10, the gap as a negative length. The intersection
    // must turn this into zero, not multiply it by the height to get -100.
    EXPECT_EQ(overlap(0, 10, 20, 10), -10.0f);
    EXPECT_EQ(box_intersection(Box{0, 0, 10, 10}, Box{20, 0, 10, 10}), 0.0f);
}

TEST(BoxGeometry, IouOfOverlappingAndOfEmptyBoxes) {
    EXPECT_EQ(box_iou(Box{15, 5, 30, 10}, Box{25, 5, 30, 10}), 0.5f);
    // Both areas are zero, so the ratio is 0 / 0. The NaN makes any greater-than test against a
    // threshold false.
    EXPECT_TRUE(std::isnan(box_iou(Box{0, 0, 0, 0}, Box{0, 0, 0, 0})));
}

}  // namespace
