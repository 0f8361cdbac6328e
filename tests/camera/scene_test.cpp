// The scene's ground truth is what the reference detector is checked against, so its promises
// are checked here: objects on grid centres, inside the frame, apart, on a background that is
// never an object colour.
#include <algorithm>
#include <set>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"
#include "platform/simcamera/yuyv_encode.h"

namespace {

using sim::scene::kFrameHeight;
using sim::scene::kFrameWidth;

// The tests here keep no scene state: the object list and the image are both asked for by frame
// number, so a picture from render(n) can be checked against objects(n). This one walks 400 frames
// and collects the centres to judge movement at the end.
TEST(Scene, ObjectsStayOnGridCentresInsideTheFrameAndApart) {
    const auto& kinds = sim::scene::kinds();
    ASSERT_FALSE(kinds.empty());
    const int stride = sim::scene::grid_stride();
    std::vector<int> xs, ys;
    for (uint64_t frame = 0; frame < 400; ++frame) {
        const auto objects = sim::scene::objects(frame);
        ASSERT_EQ(objects.size(), kinds.size());
        for (size_t i = 0; i < objects.size(); ++i) {
            const auto& o = objects[i];
            EXPECT_EQ(o.class_id, kinds[i].class_id);
            EXPECT_EQ(o.frame, frame);
            EXPECT_EQ(o.width, sim::scene::object_size());
            // The remainder puts a centre mid-cell: with a stride of 8, for instance, 4, 12 and 20
            // pass and 16 fails.
            EXPECT_EQ(o.cx % stride, stride / 2);
            EXPECT_EQ(o.cy % stride, stride / 2);
            EXPECT_GE(o.cx - o.width / 2, 0);
            // Equality is allowed because the far edge is exclusive: the last covered column is cx
            // + width / 2 - 1.
            EXPECT_LE(o.cx + o.width / 2, kFrameWidth);
            EXPECT_GE(o.cy - o.height / 2, 0);
            EXPECT_LE(o.cy + o.height / 2, kFrameHeight);
            for (size_t j = 0; j < i; ++j) {
                const auto& p = objects[j];
                // One axis is enough. Sizes of 40 and a stride of 8 would need centres 48 apart,
                // leaving 8 clear pixels between the edges.
                const bool apart =
                    std::abs(o.cx - p.cx) >= o.width + stride || std::abs(o.cy - p.cy) >= o.height + stride;
                EXPECT_TRUE(apart) << "frame " << frame << ": objects " << i << " and " << j;
            }
            xs.push_back(o.cx);
            ys.push_back(o.cy);
        }
    }
    // The objects do move, across most of the frame.
    EXPECT_LE(*std::min_element(xs.begin(), xs.end()), 80);
    EXPECT_GE(*std::max_element(xs.begin(), xs.end()), 560);
    EXPECT_GT(std::set<int>(ys.begin(), ys.end()).size(), 6u);
}

TEST(Scene, ObjectsDecodeToTheirColourAndTheBackgroundIsGrey) {
    std::vector<uint8_t> frame(sim::scene::kFrameBytes);
    const uint64_t number = 37;
    sim::scene::render(number, frame);
    const auto objects = sim::scene::objects(number);
    const auto& kinds = sim::scene::kinds();
    // Two neighbouring pixels share four bytes, Y0 U Y1 V. For x = 5 the pair starts at pixel 4,
    // byte 8 of the row; the luma is pair[2], and the colour bytes pair[1] and pair[3] serve pixel
    // 4 too.
    const auto pixel = [&](int x, int y) {
        const uint8_t* pair = frame.data() + (size_t(y) * kFrameWidth + (x & ~1)) * 2;
        return sim::yuyv::decode(pair[x & 1 ? 2 : 0], pair[1], pair[3]);
    };
    // Slightly wider than the object: a width of 40 excludes offsets -20 to 20, while the object
    // covers -20 to 19.
    const auto inside = [&](int x, int y) {
        return std::any_of(objects.begin(), objects.end(), [&](const auto& o) {
            return std::abs(x - o.cx) < o.width / 2 + 1 && std::abs(y - o.cy) < o.height / 2 + 1;
        });
    };
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto& o = objects[i];
        // Samples the first, middle and last covered pixel on each axis. The edges matter because
        // a pair split between object and background would share one colour.
        for (int y : {o.cy - o.height / 2, o.cy, o.cy + o.height / 2 - 1})
            for (int x : {o.cx - o.width / 2, o.cx, o.cx + o.width / 2 - 1})
                EXPECT_EQ(pixel(x, y), kinds[i].rgb) << kinds[i].name << " at " << x << "," << y;
    }
    // Spread is the largest channel minus the smallest, so a pure grey gives 0. The walk includes
    // the bottom row, so the frame number stamped there must be colourless too.
    int spread_max = 0;
    for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x) {
            if (inside(x, y)) continue;
            const auto rgb = pixel(x, y);
            spread_max = std::max(
                spread_max, *std::max_element(rgb.begin(), rgb.end()) - *std::min_element(rgb.begin(), rgb.end()));
        }
    EXPECT_LT(spread_max, 40);  // far from any saturated colour (spread 255)
}

TEST(Scene, NeighbouringFramesDifferAndCarryTheirNumber) {
    std::vector<uint8_t> a(sim::scene::kFrameBytes), b(sim::scene::kFrameBytes);
    // The step from 6 to 7 changes only the lowest bit, 7 to 8 changes four, and 1000 needs ten
    // bits. Both buffers are reused, so bits left over from 7 would spoil the stamp of 1000.
    for (uint64_t frame : {0u, 6u, 7u, 1000u}) {
        sim::scene::render(frame, a);
        sim::scene::render(frame + 1, b);
        EXPECT_NE(a, b) << frame;
        uint64_t stamped = 0;
        for (int bit = 0; bit < sim::scene::kStampBits; ++bit) {
            // Bits run left to right along the bottom row, lowest first, each sampled at the third
            // pixel of its block. Doubling the pixel index lands on a luma byte.
            const uint8_t luma = a[(size_t(kFrameHeight - 1) * kFrameWidth + bit * sim::scene::kStampBlock + 2) * 2];
            if (luma > 128) stamped |= uint64_t(1) << bit;
        }
        EXPECT_EQ(stamped, frame);
    }
}

TEST(Scene, TruthLineListsTheFramesObjects) {
    const auto line = nlohmann::json::parse(sim::scene::truth_json(1, 12));
    EXPECT_EQ(line.at("camera"), 1);
    EXPECT_EQ(line.at("frame"), 12);
    const auto objects = sim::scene::objects(12);
    // Must stop the test on a mismatch, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(line.at("objects").size(), objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(line["objects"][i].at("class"), objects[i].class_id);
        EXPECT_EQ(line["objects"][i].at("cx"), objects[i].cx);
        EXPECT_EQ(line["objects"][i].at("cy"), objects[i].cy);
        EXPECT_EQ(line["objects"][i].at("w"), objects[i].width);
    }
}

}  // namespace
