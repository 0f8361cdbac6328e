// Text stamped from the glyph cache against cv::putText itself, pixel for pixel, on canvases of
// random pixels: every printable character at many pen phases, and mixed lines moved one pixel at
// a time across every canvas edge and corner until they are clipped away.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "image/glyph_cache.h"

namespace {

struct Face {
    const char* name;
    int font;
    float scale;  // a float, as the drawing calls pass it
    int thickness;
};

// Every combination the overlay draws with (outline and colour pass of the timing lines and of the
// detection list, the box labels) and the large text the drawing tests use.
const Face kFaces[] = {
    {"timing_outline", cv::FONT_HERSHEY_SIMPLEX, 0.8F, 4},
    {"timing_colour", cv::FONT_HERSHEY_SIMPLEX, 0.8F, 2},
    {"list_outline", cv::FONT_HERSHEY_SIMPLEX, 0.7F, 4},
    {"list_colour", cv::FONT_HERSHEY_SIMPLEX, 0.7F, 2},
    {"box_label", cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC, 0.5F, 1},
    {"large_outline", cv::FONT_HERSHEY_SIMPLEX, 3.0F, 4},
    {"large_colour", cv::FONT_HERSHEY_SIMPLEX, 3.0F, 2},
};

// Lines like the overlay's, and one of tall, wide, descending and punctuation glyphs.
const char* const kMixedTexts[] = {
    "Total AI Time :  28.8msec",
    "person  88.0%",
    "traffic light 0.50",
    "Wg|j_@Q%(}~`",
};

const cv::Scalar kColour(37, 201, 99, 255);

std::string printable_ascii() {
    std::string all(95, ' ');
    std::iota(all.begin(), all.end(), ' ');
    return all;
}

cv::Size text_size(const Face& face, const std::string& text, int* baseline) {
    return cv::getTextSize(text, face.font, face.scale, face.thickness, baseline);
}

// The line without its last characters until it is at most `width` pixels wide, so that the
// large faces sweep across the edges in the time the overlay's faces take.
std::string shortened_to(const Face& face, std::string text, int width) {
    int baseline = 0;
    while (text.size() > 1 && text_size(face, text, &baseline).width > width) text.pop_back();
    return text;
}

class StampedText : public ::testing::TestWithParam<Face> {
protected:
    // Draws `text` at `origin` both ways on the same random canvas; fails with the first differing
    // pixel. `drawn` tells whether putText changed any pixel at all.
    ::testing::AssertionResult matches_put_text(const std::string& text, cv::Point origin, cv::Size canvas_size,
                                                bool* drawn = nullptr) {
        const Face& face = GetParam();
        if (background.size() != canvas_size) {
            background.create(canvas_size, CV_8UC4);
            random.fill(background, cv::RNG::UNIFORM, 0, 256);
        }
        cv::Mat canvas = background.clone();
        cv::Mat expected = background.clone();
        cv::putText(expected, text, origin, face.font, face.scale, kColour, face.thickness, cv::LINE_8);
        if (drawn != nullptr) *drawn = cv::norm(expected, canvas, cv::NORM_INF) > 0;
        cache.put_text(canvas, text, origin, face.font, face.scale, kColour, face.thickness);

        cv::Mat differs;
        cv::compare(canvas.reshape(1), expected.reshape(1), differs, cv::CMP_NE);
        std::vector<cv::Point> where;
        cv::findNonZero(differs, where);
        if (where.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "\"" << text << "\" at (" << origin.x << ", " << origin.y << ") on " << canvas_size << ": "
               << where.size() << " channel values differ, first at x " << where[0].x / 4 << " y " << where[0].y;
    }

    GlyphCache cache;
    cv::RNG random{0x5eed};
    cv::Mat background;  // random pixels, new for each canvas size
};

// The printable characters in 95 rotations: each character is drawn after 95 different sets of
// predecessors, so at up to 95 pen phases, all well inside the canvas and all stamped.
TEST_P(StampedText, EveryPrintableCharacterAtManyPhasesIsDrawnAsPutTextDrawsIt) {
    std::string text = printable_ascii();
    int baseline = 0;
    const cv::Size size = text_size(GetParam(), text, &baseline);
    const cv::Size canvas(size.width + 40, size.height + baseline + 40);
    const cv::Point origin(20, 20 + size.height);
    for (std::size_t rotation = 0; rotation < text.size(); ++rotation) {
        bool drawn = false;
        ASSERT_TRUE(matches_put_text(text, origin, canvas, &drawn)) << "rotation " << rotation;
        ASSERT_TRUE(drawn);
        std::rotate(text.begin(), text.begin() + 1, text.end());
    }
    EXPECT_EQ(cache.calls_drawn_by_put_text(), 0u) << "text clear of the edges is stamped";
}

// Each mixed line moved one pixel at a time from fully outside to fully inside across the left,
// right, top and bottom edges, through a grid around each corner (negative origins included), and
// clipped on both sides at once on a canvas narrower and lower than the text.
TEST_P(StampedText, LinesCrossingTheEdgesAreDrawnAsPutTextDrawsThem) {
    for (const char* line : kMixedTexts) {
        const std::string text = shortened_to(GetParam(), line, 600);
        int baseline = 0;
        const cv::Size size = text_size(GetParam(), text, &baseline);
        const int w = size.width + 24, h = size.height + baseline + 24;
        const int reach = 8;  // beyond the measured size, where nothing can be drawn any more
        const int mid_y = 12 + size.height, mid_x = 12;
        std::vector<cv::Point> origins;
        for (int x = -size.width - reach; x <= reach; ++x) origins.emplace_back(x, mid_y);                     // left
        for (int x = w - size.width - reach; x <= w + reach; ++x) origins.emplace_back(x, mid_y);              // right
        for (int y = -baseline - reach; y <= size.height + reach; ++y) origins.emplace_back(mid_x, y);         // top
        for (int y = h - baseline - reach; y <= h + size.height + reach; ++y) origins.emplace_back(mid_x, y);  // bottom
        for (const cv::Point corner : {cv::Point(0, 0), cv::Point(w, 0), cv::Point(0, h), cv::Point(w, h)}) {
            for (int dy = -size.height; dy <= size.height; dy += std::max(1, size.height / 8)) {
                for (int dx = -size.width; dx <= 0; dx += std::max(1, size.width / 16)) {
                    origins.emplace_back(corner.x + dx, corner.y + dy);
                }
            }
        }
        for (const cv::Point origin : origins) ASSERT_TRUE(matches_put_text(text, origin, {w, h}));
        ASSERT_TRUE(matches_put_text(text, {-5, size.height / 2}, {size.width / 2, size.height / 2}));
    }
    EXPECT_GT(cache.calls_drawn_by_put_text(), 0u) << "text across an edge goes to putText";
}

// Far off the canvas (nothing drawn), at origins beyond the range the cache stamps, and the cases
// the cache leaves to putText: characters outside printable ASCII, scales and thicknesses it
// has no masks for, a canvas that is not 8-bit BGRA.
TEST_P(StampedText, UnusualCallsAreDrawnAsPutTextDrawsThem) {
    const Face& face = GetParam();
    const cv::Size canvas(200, 100);
    for (const cv::Point origin : {cv::Point(-5000, 50), cv::Point(5000, 50), cv::Point(20, -5000), cv::Point(20, 5000),
                                   cv::Point(-5000, -5000), cv::Point(1 << 25, 50), cv::Point(20, -(1 << 25))}) {
        ASSERT_TRUE(matches_put_text("person  88.0%", origin, canvas));
    }
    const std::string unprintable[] = {"tab\there", "line\nbreak", "caf\xc3\xa9", "del\x7f", std::string("nul\0x", 5)};
    for (const std::string& text : unprintable) {
        ASSERT_TRUE(matches_put_text(text, {10, 50}, canvas));
    }
    ASSERT_TRUE(matches_put_text("", {10, 50}, canvas));

    for (const double scale : {0.1, 0.24, 4.1}) {
        for (const int thickness : {face.thickness, 17}) {
            cv::Mat stamped(canvas, CV_8UC4, cv::Scalar(9, 8, 7, 6));
            cv::Mat expected = stamped.clone();
            cv::putText(expected, "Ag 1.0", {10, 60}, face.font, scale, kColour, thickness, cv::LINE_8);
            cache.put_text(stamped, "Ag 1.0", {10, 60}, face.font, scale, kColour, thickness);
            ASSERT_EQ(cv::norm(stamped, expected, cv::NORM_INF), 0) << "scale " << scale << " thickness " << thickness;
        }
    }
    cv::Mat three_channels(canvas, CV_8UC3, cv::Scalar(9, 8, 7));
    cv::Mat expected = three_channels.clone();
    cv::putText(expected, "Ag 1.0", {10, 60}, face.font, face.scale, kColour, face.thickness, cv::LINE_8);
    cache.put_text(three_channels, "Ag 1.0", {10, 60}, face.font, face.scale, kColour, face.thickness);
    EXPECT_EQ(cv::norm(three_channels, expected, cv::NORM_INF), 0);
}

INSTANTIATE_TEST_SUITE_P(Faces, StampedText, ::testing::ValuesIn(kFaces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
