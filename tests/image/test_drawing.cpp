// Boxes, label tabs and outlined text drawn on the frame's pixels.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "image/box_color.h"
#include "tests/image/image_fixture.h"

namespace {

const cv::Scalar kBackground(40, 90, 140, 255);
const cv::Scalar kBlack(0, 0, 0, 255);
constexpr int kLabelFont = cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC;  // font code 16

cv::Scalar bgra(std::uint32_t colour) {
    return cv::Scalar(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, 255);
}

int text_width(const std::string& text, int font, double scale, int thickness) {
    int baseline = 0;
    return cv::getTextSize(text, font, scale, thickness, &baseline).width;
}

// An Image whose current buffer is viewed as its input-size frame or its output-size canvas.
struct Canvas {
    Canvas(int in_w, int in_h, int out_w, int out_h)
        : frame(in_w, in_h, out_w, out_h), in_w(in_w), in_h(in_h), out_w(out_w), out_h(out_h) {}
    cv::Mat input_view() { return cv::Mat(in_h, in_w, CV_8UC4, frame.current()); }
    cv::Mat output_view() { return cv::Mat(out_h, out_w, CV_8UC4, frame.current()); }

    ImageOverMemory frame;
    int in_w, in_h, out_w, out_h;
};

// A box drawn with the documented geometry: outline (left, top)-(right, bottom) thickness 2, a
// filled tab (tab_left - 1, top - 15)-(tab_left + tw, top) with tw measured at thickness 3, the
// text in black at (tab_left, top - 5).
void draw_expected_box(cv::Mat& canvas, int left, int top, int right, int bottom, int tab_left, const std::string& text,
                       std::uint32_t colour) {
    const int tw = text_width(text, kLabelFont, 0.5, 3);
    cv::rectangle(canvas, {left, top}, {right, bottom}, bgra(colour), 2, cv::LINE_8);
    cv::rectangle(canvas, {tab_left - 1, top - 15}, {tab_left + tw, top}, bgra(colour), cv::FILLED, cv::LINE_8);
    cv::putText(canvas, text, {tab_left, top - 5}, kLabelFont, 0.5, kBlack, 1, cv::LINE_8);
}

::testing::AssertionResult same_pixels(const cv::Mat& actual, const cv::Mat& expected) {
    cv::Mat difference;
    cv::absdiff(actual, expected, difference);
    const int differing = cv::countNonZero(difference.reshape(1));
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " channel values differ";
}

struct BoxCase {
    const char* name;
    int canvas_w, canvas_h;
    int x, y, w, h;
    int left, top, right, bottom;  // the corners worked out from the rules
};

// Worked geometry: centre (320, 240), 100 x 50 gives (270, 215)-(369, 264); clamps at 1 and at
// width - 2 / height - 2; an odd width 7 puts 4 pixels left of the centre and 3 right; an odd
// canvas width clamps at its own width - 2; a box at the top edge pushes its tab above the canvas
// (from y = -14), where it is clipped.
const BoxCase kBoxCases[] = {
    {"worked_example", 640, 480, 320, 240, 100, 50, 270, 215, 369, 264},
    {"clamped_at_one", 640, 480, 5, 5, 40, 40, 1, 1, 24, 24},
    {"clamped_at_far_edges", 640, 480, 630, 470, 40, 40, 610, 450, 638, 478},
    {"odd_box_width", 640, 480, 100, 100, 7, 9, 96, 95, 103, 104},
    {"odd_canvas_width", 641, 479, 630, 470, 40, 40, 610, 450, 639, 477},
    {"tab_above_the_canvas", 640, 480, 200, 20, 60, 60, 170, 1, 229, 49},
};

class DrawRect : public ::testing::TestWithParam<BoxCase> {};

TEST_P(DrawRect, DrawsOutlineTabAndTextAtTheWorkedCorners) {
    const BoxCase& c = GetParam();
    Canvas canvas(c.canvas_w, c.canvas_h, c.canvas_w, c.canvas_h);
    canvas.input_view().setTo(kBackground);
    cv::Mat expected = canvas.input_view().clone();
    draw_expected_box(expected, c.left, c.top, c.right, c.bottom, c.left, "person 0.88", 0xFFFF00);
    canvas.frame.image.draw_rect(c.x, c.y, c.w, c.h, "person 0.88", 0xFFFF00);
    EXPECT_TRUE(same_pixels(canvas.input_view(), expected));
}

INSTANTIATE_TEST_SUITE_P(Boxes, DrawRect, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The clipped tab still shows its bottom rows (y 0 and 1) in the box colour above the outline.
TEST(DrawRectClipping, TabAboveTheCanvasKeepsItsVisibleRows) {
    Canvas canvas(640, 480, 640, 480);
    canvas.input_view().setTo(kBackground);
    canvas.frame.image.draw_rect(200, 20, 60, 60, "A", 0x00FF00);
    const cv::Vec4b green(0, 255, 0, 255);
    EXPECT_EQ(canvas.input_view().at<cv::Vec4b>(0, 170), green);
    EXPECT_EQ(canvas.input_view().at<cv::Vec4b>(0, 169), green);  // the tab starts one left of the box
}

// Mode 2 mirrors tab and text to x0 from the right edge while the outline stays; any other mode
// puts them at the canvas's top-left corner, mostly clipped.
TEST(BoundingBoxLabel, ModesPlaceTheTabAndKeepTheOutline) {
    const std::string text = "dog 0.50";
    const int tw = text_width(text, kLabelFont, 0.5, 3);
    struct ModeCase {
        std::uint32_t mode;
        cv::Point tab_from, tab_to, origin;
    };
    const ModeCase cases[] = {
        {1, {99, 185}, {100 + tw, 200}, {100, 195}},
        {2, {640 - 100 - tw - 1, 185}, {540, 200}, {640 - 100 - tw, 195}},
        {7, {-1, -15}, {tw, 0}, {0, -5}},
    };
    for (const ModeCase& m : cases) {
        Canvas canvas(640, 480, 640, 480);
        canvas.input_view().setTo(kBackground);
        cv::Mat expected = canvas.input_view().clone();
        cv::rectangle(expected, {100, 200}, {300, 400}, bgra(0x8000FF), 2, cv::LINE_8);
        cv::rectangle(expected, m.tab_from, m.tab_to, bgra(0x8000FF), cv::FILLED, cv::LINE_8);
        cv::putText(expected, text, m.origin, kLabelFont, 0.5, kBlack, 1, cv::LINE_8);
        canvas.frame.image.write_string_rgb_boundingbox(text, m.mode, 100, 200, 300, 400, 0.5F, 0x8000FF);
        EXPECT_TRUE(same_pixels(canvas.input_view(), expected)) << "mode " << m.mode;
    }
}

int rightmost_changed_column(const cv::Mat& canvas, const cv::Scalar& background) {
    for (int x = canvas.cols - 1; x >= 0; --x) {
        for (int y = 0; y < canvas.rows; ++y) {
            if (canvas.at<cv::Vec4b>(y, x) != cv::Vec4b(background[0], background[1], background[2], background[3])) {
                return x;
            }
        }
    }
    return -1;
}

// Mode 2 right-aligns: the measured text (thickness 4) ends x pixels before the right edge, the
// same picture as mode 1 started there, and moving x moves the ink by exactly as much.
TEST(OutlinedText, ModeTwoEndsTheTextXPixelsBeforeTheRightEdge) {
    const std::string text = "Total AI Time : 28.8msec";
    const int tw = text_width(text, cv::FONT_HERSHEY_SIMPLEX, 0.8, 4);
    Canvas right_aligned(640, 480, 1920, 1080);
    right_aligned.output_view().setTo(kBackground);
    right_aligned.frame.image.write_string_rgb(text, 2, 10, 50, 0.8F, 0xFFF000);
    Canvas left_aligned(640, 480, 1920, 1080);
    left_aligned.output_view().setTo(kBackground);
    left_aligned.frame.image.write_string_rgb(text, 1, 1920 - 10 - tw, 50, 0.8F, 0xFFF000);
    EXPECT_TRUE(same_pixels(right_aligned.output_view(), left_aligned.output_view()));

    const int ink_end = rightmost_changed_column(right_aligned.output_view(), kBackground);
    EXPECT_LT(ink_end, 1920 - 10);
    EXPECT_GT(ink_end, 1920 - 10 - 10);
    Canvas further(640, 480, 1920, 1080);
    further.output_view().setTo(kBackground);
    further.frame.image.write_string_rgb(text, 2, 20, 50, 0.8F, 0xFFF000);
    EXPECT_EQ(rightmost_changed_column(further.output_view(), kBackground), ink_end - 10);
}

// Coloured strokes (thickness 2) over black ones (thickness 4): every changed pixel is black or
// the colour, the colour covers exactly the thin strokes, and black rims them.
TEST(OutlinedText, ColouredTextSitsOnABlackOutline) {
    Canvas canvas(640, 480, 800, 200);
    canvas.output_view().setTo(kBackground);
    canvas.frame.image.write_string_rgb("person  88.0%", 1, 50, 80, 0.7F, 0x00FF80);
    cv::Mat thin = cv::Mat::zeros(200, 800, CV_8UC1), thick = thin.clone();
    cv::putText(thin, "person  88.0%", {50, 80}, cv::FONT_HERSHEY_SIMPLEX, 0.7, 255, 2, cv::LINE_8);
    cv::putText(thick, "person  88.0%", {50, 80}, cv::FONT_HERSHEY_SIMPLEX, 0.7, 255, 4, cv::LINE_8);
    const cv::Vec4b colour(0x80, 0xFF, 0x00, 255), black(0, 0, 0, 255);
    const cv::Vec4b background(kBackground[0], kBackground[1], kBackground[2], kBackground[3]);
    int coloured = 0, outline = 0;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 800; ++x) {
            const cv::Vec4b pixel = canvas.output_view().at<cv::Vec4b>(y, x);
            const cv::Vec4b expected = thin.at<std::uint8_t>(y, x)    ? colour
                                       : thick.at<std::uint8_t>(y, x) ? black
                                                                      : background;
            ASSERT_EQ(pixel, expected) << "x " << x << " y " << y;
            coloured += pixel == colour;
            outline += pixel == black;
        }
    }
    EXPECT_GT(coloured, 0);
    EXPECT_GT(outline, 0);
}

TEST(OutlinedText, OtherModesDrawAtTheCanvasOrigin) {
    Canvas canvas(640, 480, 800, 200);
    canvas.output_view().setTo(kBackground);
    cv::Mat expected = canvas.output_view().clone();
    cv::putText(expected, "Ag", {0, 0}, cv::FONT_HERSHEY_SIMPLEX, 3.0, kBlack, 4, cv::LINE_8);
    cv::putText(expected, "Ag", {0, 0}, cv::FONT_HERSHEY_SIMPLEX, 3.0, bgra(0xFF0000), 2, cv::LINE_8);
    canvas.frame.image.write_string_rgb("Ag", 0, 300, 100, 3.0F, 0xFF0000);
    EXPECT_TRUE(same_pixels(canvas.output_view(), expected));
    EXPECT_FALSE(same_pixels(canvas.output_view(), cv::Mat(200, 800, CV_8UC4, kBackground)))
        << "the descender of g reaches below the baseline into the canvas";
}

// Colour words become opaque BGRA pixels: class 0 (person) yellow, class 1 (bicycle) red.
TEST(BoxColour, ClassColoursDrawAsOpaqueBgra) {
    ASSERT_EQ(box_color.size(), 80u);
    EXPECT_EQ(box_color[0], 0xFFFF00u);
    EXPECT_EQ(box_color[1], 0xFF0000u);
    EXPECT_EQ(box_color[35], 0x833C00u);
    EXPECT_EQ(box_color[79], 0x808080u);
    Canvas canvas(640, 480, 640, 480);
    canvas.input_view().setTo(kBackground);
    canvas.frame.image.draw_rect(320, 240, 100, 50, "", box_color[0]);
    EXPECT_EQ(canvas.input_view().at<cv::Vec4b>(240, 270), cv::Vec4b(0, 255, 255, 255));
    canvas.frame.image.draw_rect(320, 240, 100, 50, "", box_color[35]);
    EXPECT_EQ(canvas.input_view().at<cv::Vec4b>(240, 270), cv::Vec4b(0x00, 0x3C, 0x83, 255));
}

}  // namespace
