// A canvas whose border survives from the buffer's previous frame: frames composed one after
// another on the same two buffers give, byte for byte, each frame composed from scratch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "image/frame_resize.h"
#include "tests/image/image_fixture.h"

namespace kept_border_tests {

using Bytes = std::vector<std::uint8_t>;
constexpr int kInW = 640, kInH = 480, kOutW = 1920, kOutH = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kInW} * kInH * 4;
constexpr ResizeRequest kCanvas{kInW, 1280, kInH, 960, true};

Bytes noise(std::size_t bytes, unsigned seed) {
    std::mt19937_64 random(seed);
    Bytes data(bytes);
    for (std::size_t i = 0; i < bytes; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(data.data() + i, &word, std::min<std::size_t>(8, bytes - i));
    }
    return data;
}

// One frame of the sequence and what the picture around it asks for.
struct FrameSpec {
    int list_lines = 4;               // detection-list lines on the canvas's left border
    ResizeRequest request = kCanvas;  // the scaling
    bool canvas = true;               // false: the camera-size picture alone, text in its corner
    bool text_at_right_edge = false;  // a line ending on the canvas's edge (drawn by putText)
    bool scribbled_after = false;     // the buffer written through get_img once the frame is out

    // The bytes the picture occupies; an unpadded result leaves the rest of the buffer as it was.
    std::size_t picture_bytes() const {
        if (!canvas) return kFrameBytes;
        if (!request.pad) return std::size_t(request.dst_w) * std::size_t(request.dst_h) * 4;
        return std::size_t{kOutW} * kOutH * 4;
    }
};

// The application's order: capture, conversion, boxes, scaling, timing lines, the list.
void compose(Image& image, const FrameSpec& spec, const Bytes& yuyv, int frame) {
    image.camera_to_image(yuyv.data(), static_cast<int>(yuyv.size()));
    image.convert_format();
    image.draw_rect(100 + 30 * frame, 120, 90, 140, "person 0.88", 0xFFFF00);
    image.draw_rect(620, 20, 80, 60, "dog 0.51", 0x00FF00);  // clamped at the frame's edge
    if (!spec.canvas) {
        image.write_string_rgb_on_frame("Total AI Time : " + std::to_string(20 + frame) + ".0msec", 2, 5, 25, 0.4F,
                                        0xFFF000);
        return;
    }
    image.convert_size(spec.request.src_w, spec.request.dst_w, spec.request.src_h, spec.request.dst_h,
                       spec.request.pad);
    for (int line = 0; line < 4; ++line) {
        image.write_string_rgb("  Inference   : " + std::to_string(10 * frame + line) + ".5msec", 2, 10,
                               static_cast<std::uint32_t>(50 + 30 * line), 0.8F, 0xFFF000);
    }
    for (int line = 1; line <= spec.list_lines; ++line) {
        image.write_string_rgb("person  " + std::to_string(80 + line) + ".0%", 1, 50,
                               static_cast<std::uint32_t>(30 * line + 20), 0.7F, 0xFFFF00);
    }
    if (spec.text_at_right_edge) image.write_string_rgb("edge 12.0%", 2, 0, 700, 0.7F, 0x00FFFF);
}

struct SequenceCase {
    const char* name;
    void (*change)(FrameSpec& third_frame);
};

const SequenceCase kSequences[] = {
    {"steady", [](FrameSpec&) {}},
    {"text_at_the_right_edge", [](FrameSpec& f) { f.text_at_right_edge = true; }},
    {"written_through_get_img", [](FrameSpec& f) { f.scribbled_after = true; }},
    {"other_scaling",
     [](FrameSpec& f) {
         f.request = {kInW, 1001, kInH, 707, true};
     }},
    {"camera_size_picture", [](FrameSpec& f) { f.canvas = false; }},
    {"unpadded_scaling",
     [](FrameSpec& f) {
         f.request = {kInW, 1280, kInH, 960, false};
     }},
};

class KeptBorderSequence : public ::testing::TestWithParam<SequenceCase> {};

// Seven frames with list lengths that grow and shrink, so text of two frames earlier must go from
// the border; the third frame differs as the case says, and the frames after it must not show it.
TEST_P(KeptBorderSequence, EachFrameEqualsTheFrameComposedFromScratch) {
    std::vector<FrameSpec> frames(7);
    const int lines[] = {5, 1, 7, 0, 3, 6, 2};
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].list_lines = lines[i];
    GetParam().change(frames[2]);

    ImageOverMemory incremental(kInW, kInH, kOutW, kOutH);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int frame = static_cast<int>(i);
        const Bytes yuyv = noise(std::size_t{kInW} * kInH * 2, 100 + i);
        compose(incremental.image, frames[i], yuyv, frame);

        ImageOverMemory scratch(kInW, kInH, kOutW, kOutH);
        const Bytes garbage = noise(scratch.memory.size(), 200 + i);
        std::memcpy(scratch.memory.data(), garbage.data(), garbage.size());
        compose(scratch.image, frames[i], yuyv, frame);

        ASSERT_EQ(std::memcmp(incremental.image.picture(incremental.image.get_buf_id()),
                              scratch.image.picture(scratch.image.get_buf_id()), frames[i].picture_bytes()),
                  0)
            << "frame " << i;
        if (frames[i].scribbled_after) {
            cv::Mat(kOutH, kOutW, CV_8UC4, incremental.current()).rowRange(1000, 1080).setTo(cv::Scalar::all(255));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, KeptBorderSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows promised as kept keep whatever they hold outside the picture; the others get the border,
// and the picture is the same either way.
TEST(KeptBorderRows, OnlyRowsNotPromisedGetTheBorderWritten) {
    const FrameGeometry geometry{kInW, kInH, kOutW, kOutH, std::size_t{kOutW} * kOutH * 4};
    Bytes reference = noise(geometry.capacity, 7);
    Bytes promised = reference;
    resize_frame_direct(reference.data(), geometry, kCanvas);

    // Every third row below the camera frame's bytes is promised; a kept row holds its old bytes.
    std::vector<std::uint8_t> kept(kOutH, 0);
    const int first_free_row = static_cast<int>(kFrameBytes / (kOutW * 4)) + 1;
    for (int row = first_free_row; row < kOutH; row += 3) kept[static_cast<std::size_t>(row)] = 1;
    const Bytes before = promised;
    ASSERT_TRUE(resize_frame_direct(promised.data(), geometry, kCanvas, kept));

    const std::size_t row_bytes = std::size_t{kOutW} * 4;
    for (int row = 0; row < kOutH; ++row) {
        const bool picture_row = row >= 60 && row < 1020;
        for (int x = 0; x < kOutW; ++x) {
            const bool border = !picture_row || x < 320 || x >= 1600;
            const std::size_t at = row * row_bytes + std::size_t(x) * 4;
            const Bytes& expected = border && kept[static_cast<std::size_t>(row)] ? before : reference;
            ASSERT_EQ(std::memcmp(promised.data() + at, expected.data() + at, 4), 0) << "x " << x << " row " << row;
        }
    }
}

}  // namespace kept_border_tests
