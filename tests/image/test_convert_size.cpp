// Scaling onto the output canvas: the worked example, the no-op and pad-only cases, the direct
// way against the straightforward OpenCV way, results smaller than the output, bad targets.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "image/frame_resize.h"
#include "tests/image/image_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const cv::Vec4b kBlackPixel(0, 0, 0, 255);
const cv::Vec4b kGreyPixel(128, 128, 128, 255);

void fill_random(std::uint8_t* data, std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(random());
}

cv::Mat bgra_view(std::uint8_t* data, int w, int h) {
    return cv::Mat(h, w, CV_8UC4, data);
}

// The application's call: 640 x 480 grey becomes 1280 x 960 centred on 1920 x 1080 with 60
// black rows above and below and 320 black columns left and right.
TEST(ConvertSize, WorkedExampleCentresTheDoubledFrameInAnOpaqueBlackBorder) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    bgra_view(frame.current(), 640, 480).setTo(cv::Scalar(128, 128, 128, 255));
    frame.image.convert_size(640, 1280, 480, 960, true);
    const cv::Mat canvas = bgra_view(frame.current(), 1920, 1080);
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            const bool border = y < 60 || y >= 1020 || x < 320 || x >= 1600;
            ASSERT_EQ(canvas.at<cv::Vec4b>(y, x), border ? kBlackPixel : kGreyPixel) << "x " << x << " y " << y;
        }
    }
}

TEST(ConvertSize, CentreIsTheFrameScaledByNearestNeighbour) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    fill_random(frame.current(), 640 * 480 * 4, 1);
    const cv::Mat original = bgra_view(frame.current(), 640, 480).clone();
    frame.image.convert_size(640, 1280, 480, 960, true);
    const cv::Mat canvas = bgra_view(frame.current(), 1920, 1080);
    for (int y = 0; y < 960; ++y) {
        for (int x = 0; x < 1280; ++x) {
            ASSERT_EQ(canvas.at<cv::Vec4b>(60 + y, 320 + x), original.at<cv::Vec4b>(y / 2, x / 2))
                << "x " << x << " y " << y;
        }
    }
}

TEST(ConvertSize, EqualSizesWithoutPadLeaveTheBuffersUntouched) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    fill_random(frame.memory.data(), frame.memory.size(), 2);
    const Bytes before = frame.memory;
    frame.image.convert_size(640, 640, 480, 480, false);
    EXPECT_EQ(frame.memory, before);
}

// Equal sizes with pad: the unscaled frame centred with borders computed from the target size,
// top (1080 - 480) / 2 = 300 and left (1920 - 640) / 2 = 640.
TEST(ConvertSize, EqualSizesWithPadBorderTheUnscaledFrame) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    fill_random(frame.current(), 640 * 480 * 4, 3);
    const cv::Mat original = bgra_view(frame.current(), 640, 480).clone();
    frame.image.convert_size(640, 640, 480, 480, true);
    const cv::Mat canvas = bgra_view(frame.current(), 1920, 1080);
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            const bool inside = y >= 300 && y < 780 && x >= 640 && x < 1280;
            ASSERT_EQ(canvas.at<cv::Vec4b>(y, x), inside ? original.at<cv::Vec4b>(y - 300, x - 640) : kBlackPixel)
                << "x " << x << " y " << y;
        }
    }
}

// Without pad a smaller result is written packed (rows of its own width) at the start of the
// buffer and the rest of the buffer keeps its bytes: nothing beyond the scaled picture is read.
TEST(ConvertSize, SmallerResultWithoutPadIsWrittenPackedAndTheRestKept) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    fill_random(frame.memory.data(), frame.memory.size(), 4);
    const Bytes before = frame.memory;
    cv::Mat expected;
    cv::resize(bgra_view(frame.current(), 640, 480), expected, cv::Size(800, 600), 0, 0, cv::INTER_NEAREST);
    frame.image.convert_size(640, 800, 480, 600, false);
    const std::size_t result_bytes = 800 * 600 * 4;
    EXPECT_EQ(std::memcmp(frame.current(), expected.data, result_bytes), 0);
    EXPECT_TRUE(std::equal(frame.memory.begin() + result_bytes, frame.memory.end(), before.begin() + result_bytes));
}

TEST(ConvertSize, PaddedTargetLargerThanTheOutputIsRefused) {
    ImageOverMemory frame(640, 480, 1920, 1080);
    fill_random(frame.memory.data(), frame.memory.size(), 5);
    const Bytes before = frame.memory;
    for (const auto& [dst_w, dst_h] : {std::pair{2000, 960}, std::pair{1280, 1100}, std::pair{-4, 960}}) {
        try {
            frame.image.convert_size(640, dst_w, 480, dst_h, true);
            ADD_FAILURE() << dst_w << "x" << dst_h << " accepted";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsBadArg);
            EXPECT_EQ(e.err, "convert_size: the padded target size exceeds the output size");
        }
    }
    EXPECT_EQ(frame.memory, before);
}

struct SizeCase {
    const char* name;
    std::uint32_t in_w, in_h, out_w, out_h;
    ResizeRequest request;
    bool direct_applies;  // whether the direct way can write this one in place
};

const SizeCase kSizeCases[] = {
    {"application", 640, 480, 1920, 1080, {640, 1280, 480, 960, true}, true},
    {"non_integer_upscale", 640, 480, 1920, 1080, {640, 1001, 480, 707, true}, true},
    {"downscale", 640, 480, 1920, 1080, {640, 300, 480, 200, true}, true},
    {"odd_sizes", 333, 217, 1367, 801, {333, 1001, 217, 655, true}, true},
    {"doubled_odd_sizes", 333, 217, 1367, 801, {333, 666, 217, 434, true}, true},
    {"doubled_columns_other_rows", 640, 480, 1920, 1080, {640, 1280, 480, 701, true}, true},
    {"tight_border", 640, 480, 1282, 963, {640, 1280, 480, 960, true}, true},
    {"equal_sizes_padded", 640, 480, 1920, 1080, {640, 640, 480, 480, true}, true},
    {"one_dimension_padded", 640, 480, 1920, 1080, {640, 1280, 480, 480, true}, true},
    {"no_border_full_canvas", 640, 480, 1920, 1080, {640, 1920, 480, 1080, true}, false},
    {"unpadded_smaller", 640, 480, 1920, 1080, {640, 800, 480, 600, false}, false},
    {"unpadded_larger_than_output", 640, 480, 700, 500, {640, 1280, 480, 960, false}, false},
    {"unpadded_one_dimension", 640, 480, 1920, 1080, {640, 1280, 480, 480, false}, false},
};

class ConvertSizeWays : public ::testing::TestWithParam<SizeCase> {};

// The direct way gives byte for byte the straightforward way's buffer wherever it applies, and
// says so where it does not (leaving the buffer alone for the straightforward way).
TEST_P(ConvertSizeWays, DirectWayMatchesTheStraightforwardWay) {
    const SizeCase& c = GetParam();
    const FrameGeometry geometry{c.in_w, c.in_h, c.out_w, c.out_h, std::size_t{c.out_w} * c.out_h * 4};
    Bytes straightforward(geometry.capacity);
    fill_random(straightforward.data(), straightforward.size(), 6);
    Bytes direct = straightforward;
    const Bytes before = straightforward;
    resize_frame_straightforward(straightforward.data(), geometry, c.request);
    const bool applied = resize_frame_direct(direct.data(), geometry, c.request);
    EXPECT_EQ(applied, c.direct_applies);
    if (applied) {
        EXPECT_TRUE(direct == straightforward);
    } else {
        EXPECT_TRUE(direct == before);
    }
    Bytes combined = before;
    resize_frame(combined.data(), geometry, c.request);
    EXPECT_TRUE(combined == straightforward);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConvertSizeWays, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
