// Point-in-polygon on convex and concave shapes, and which polygons are simple.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zones/polygon.h"

namespace {

using config::Point;
using config::Polygon;

// An L: the 100 x 100 square with its top-right 50 x 50 quarter cut away.
const Polygon kL = {{0, 0}, {50, 0}, {50, 50}, {100, 50}, {100, 100}, {0, 100}};

struct ContainsCase {
    const char* name;
    Point p;
    bool inside;
};

class Contains : public testing::TestWithParam<ContainsCase> {};

TEST_P(Contains, TheLShape) {
    EXPECT_EQ(zones::contains(kL, GetParam().p), GetParam().inside);
    // Bounds must never exclude a point that the polygon contains. The reverse is not tested,
    // because it does not hold: (75, 25) in the cut corner is within the 100 x 100 bounds yet
    // outside the L.
    const zones::Bounds b = zones::bounds_of(kL);
    if (GetParam().inside) {
        EXPECT_TRUE(b.holds(GetParam().p));
    }
}

// y grows downwards, so y 101 is below the shape. The last point lies half a unit under the edge
// at y 50, near the inner corner's row but clearly inside.
INSTANTIATE_TEST_SUITE_P(
    Points, Contains,
    testing::Values(ContainsCase{"InTheStem", {25, 25}, true}, ContainsCase{"InTheFoot", {75, 75}, true},
                    ContainsCase{"InTheCutCorner", {75, 25}, false}, ContainsCase{"LeftOfIt", {-1, 50}, false},
                    ContainsCase{"BelowIt", {50, 101}, false}, ContainsCase{"OnTheInnerCornersRow", {75, 50.5}, true}),
    [](const testing::TestParamInfo<ContainsCase>& info) { return std::string(info.param.name); });

TEST(Contains, ASharedEdgeBelongsToOneSideOnly) {
    const Polygon left = {{0, 0}, {50, 0}, {50, 100}, {0, 100}};
    const Polygon right = {{50, 0}, {100, 0}, {100, 100}, {50, 100}};
    // Which side owns the edge at x 50 is left open; what matters is that neighbouring zones
    // neither both claim a point on it nor both miss it.
    for (double y : {10.0, 50.0, 99.0}) EXPECT_NE(zones::contains(left, {50, y}), zones::contains(right, {50, y})) << y;
}

struct SimpleCase {
    const char* name;
    Polygon polygon;
    // nullopt means the polygon is simple; otherwise the message must match word for word.
    std::optional<std::string> problem;
};

class Simple : public testing::TestWithParam<SimpleCase> {};

TEST_P(Simple, Polygons) {
    EXPECT_EQ(zones::simple_polygon_problem(GetParam().polygon), GetParam().problem);
}

// Points and edges are numbered from 1; edge n runs from point n to the next one, and the last
// edge closes the shape. In the bowtie, edge 1 from (0, 0) to (10, 10) meets edge 3 from (10, 0)
// to (0, 10) at (5, 5). A mere touch at a corner also counts as crossing. A repeated closing point
// is reported as point 1, whose predecessor is the last point.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Simple,
    testing::Values(
        SimpleCase{"Triangle", {{0, 0}, {10, 0}, {0, 10}}, std::nullopt}, SimpleCase{"LShape", kL, std::nullopt},
        SimpleCase{"TwoPoints", {{0, 0}, {10, 0}}, "a polygon needs at least 3 points"},
        SimpleCase{"Bowtie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, "edges 1 and 3 cross"},
        SimpleCase{"TouchingAtACorner", {{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 5}}, "edges 2 and 5 cross"},
        SimpleCase{"Spike", {{0, 0}, {10, 0}, {10, 10}, {10, 5}}, "edges 2 and 3 overlap"},
        SimpleCase{"RepeatedPoint", {{0, 0}, {10, 0}, {10, 0}, {0, 10}}, "point 3 repeats the one before"},
        SimpleCase{"ClosingPointRepeated", {{0, 0}, {10, 0}, {0, 10}, {0, 0}}, "point 1 repeats the one before"},
        SimpleCase{"Collinear", {{0, 0}, {5, 5}, {10, 10}}, "edges 1 and 3 overlap"}),
    [](const testing::TestParamInfo<SimpleCase>& info) { return std::string(info.param.name); });

}  // namespace
