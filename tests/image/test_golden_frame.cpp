// The fully drawn output frame against the committed golden picture, every byte.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/image/golden_frame.h"

namespace {

TEST(GoldenFrame, FullyDrawnFrameMatchesTheCommittedPicture) {
    // IMREAD_UNCHANGED keeps the alpha channel; the default would load three-channel BGR and fail
    // the type check.
    const cv::Mat golden = cv::imread(golden_frame_path(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(golden.empty()) << "cannot read " << golden_frame_path();
    const cv::Mat drawn = draw_golden_frame();
    // Fatal checks, because absdiff throws on arrays of different type or size.
    ASSERT_EQ(golden.type(), drawn.type());
    ASSERT_EQ(golden.size(), drawn.size());
    cv::Mat difference;
    cv::absdiff(golden, drawn, difference);
    // countNonZero takes one channel only, so each BGRA pixel becomes four columns and can count
    // up to 4.
    const int differing = cv::countNonZero(difference.reshape(1));
    EXPECT_EQ(differing, 0) << "channel values differ from " << golden_frame_path()
                            << "; if the change is deliberate, rerun image_golden_tool and review";
}

}  // namespace
