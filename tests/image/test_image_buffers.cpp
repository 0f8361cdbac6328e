// The frame store: buffer placement, alternation, in-place conversion, null-buffer errors.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

#include "image/yuyv_convert.h"
#include "tests/image/image_fixture.h"

namespace {

// Only addresses are compared, so 16 bytes are enough behind the pointer; the test relies on init
// and get_img leaving the pixels untouched.
TEST(ImageBuffers, InitPlacesTheSecondBufferOneOutputFrameLater) {
    std::vector<std::uint8_t> memory(16);
    Image image;
    EXPECT_EQ(image.get_buf_id(), 0);
    EXPECT_EQ(image.init(640, 480, 2, 1920, 1080, 4, memory.data()), 0);
    EXPECT_EQ(image.get_img(0), memory.data());
    // The step is the output frame, 1920 * 1080 * 4 = 8294400 bytes, not the smaller 640 x 480 x 2
    // input.
    EXPECT_EQ(image.get_img(1), memory.data() + 1920 * 1080 * 4);
    EXPECT_EQ(image.get_buf_id(), 0);
}

TEST(ImageBuffers, TwoCapturesFillBothBuffersAndReturnToTheFirst) {
    ImageOverMemory frame(4, 2, 8, 4);
    const std::vector<std::uint8_t> first(16, 0x11), second(16, 0x22);
    // A capture goes into the buffer that is not current and then makes it current, so the first
    // lands in buffer 1 although the id starts at 0. The 16 bytes are one 4 x 2 frame at 2 bytes a
    // pixel.
    frame.image.camera_to_image(first.data(), static_cast<int>(first.size()));
    EXPECT_EQ(frame.image.get_buf_id(), 1);
    EXPECT_EQ(std::memcmp(frame.image.get_img(1), first.data(), first.size()), 0);
    frame.image.camera_to_image(second.data(), static_cast<int>(second.size()));
    EXPECT_EQ(frame.image.get_buf_id(), 0);
    EXPECT_EQ(std::memcmp(frame.image.get_img(0), second.data(), second.size()), 0);
    EXPECT_EQ(std::memcmp(frame.image.get_img(1), first.data(), first.size()), 0)
        << "the previous frame must stay intact";
}

// Odd widths: a 7 x 3 frame is 21 pixels, converted as one stream of 10 pairs plus the
// unpaired last pixel, exactly as the scalar rule converts them, with nothing written past it.
TEST(ImageBuffers, ConvertFormatInPlaceMatchesTheScalarRuleForOddWidths) {
    // The pixel counts 21, 3205 and 1 are odd; 1 x 1 is the unpaired pixel with no pair before it.
    for (const auto& [w, h] : {std::pair{7u, 3u}, std::pair{641u, 5u}, std::pair{1u, 1u}}) {
        // The output is larger than the picture so that bytes remain behind it for the last loop:
        // 7 x 3 fills 84 of 10 x 4 x 4 = 160.
        ImageOverMemory frame(w, h, w + 3, h + 1);
        const std::size_t pixels = std::size_t{w} * h;
        std::vector<std::uint8_t> yuyv(pixels * 2);
        std::iota(yuyv.begin(), yuyv.end(), std::uint8_t{3});
        std::vector<std::uint8_t> expected(pixels * 4);
        yuyv_to_bgra_scalar(yuyv.data(), expected.data(), pixels);
        // The fill must come before the capture, or it would wipe the YUYV bytes that
        // convert_format expands in the same buffer.
        std::memset(frame.memory.data(), 0x5A, frame.memory.size());
        frame.image.camera_to_image(yuyv.data(), static_cast<int>(yuyv.size()));
        frame.image.convert_format();
        EXPECT_EQ(std::memcmp(frame.current(), expected.data(), expected.size()), 0) << w << "x" << h;
        for (std::size_t i = expected.size(); i < frame.frame_bytes; ++i) {
            ASSERT_EQ(frame.current()[i], 0x5A) << w << "x" << h << ": byte " << i << " written";
        }
    }
}

// Every operation on the current buffer raises OpenCV's null-data assertion when there is no
// buffer (Image used before init), instead of faulting.
TEST(ImageBuffers, OperationsOnAMissingBufferRaiseOpenCvsAssertion) {
    Image image;
    image.init(640, 480, 2, 1920, 1080, 4, nullptr);
    const std::vector<std::uint8_t> bytes(8);
    // StsAssert is common to CV_Assert failures, so the message text is checked too, to tie the
    // error to the null data pointer.
    const auto expect_null_data_error = [](const auto& operation, const char* what) {
        try {
            operation();
            ADD_FAILURE() << what << " did not raise";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsAssert) << what;
            EXPECT_NE(e.err.find("data != NULL"), std::string::npos) << what << ": " << e.err;
        }
    };
    expect_null_data_error([&] { image.convert_format(); }, "convert_format");
    expect_null_data_error([&] { image.convert_size(640, 1280, 480, 960, true); }, "convert_size");
    expect_null_data_error([&] { image.draw_rect(320, 240, 100, 50, "A", 0xFF0000); }, "draw_rect");
    expect_null_data_error([&] { image.write_string_rgb("A", 1, 50, 50, 0.7F, 0xFF0000); }, "write_string_rgb");
    expect_null_data_error([&] { image.camera_to_image(bytes.data(), 8); }, "camera_to_image");
    EXPECT_NO_THROW(image.convert_size(640, 640, 480, 480, false)) << "nothing to do, nothing viewed";
}

}  // namespace
