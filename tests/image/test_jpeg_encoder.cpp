// The direct BGRA encoder against what the application sent before it: cv::imencode of the
// picture's BGR conversion at quality 80, byte for byte, over the pictures the simulated cameras
// give (scene, image, video) as canvas and as camera-size frame, and over odd sizes and strides.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include "image/box_color.h"
#include "image/jpeg_encoder.h"
#include "platform/simcamera/camera_config.h"
#include "platform/simcamera/frame_source.h"
#include "platform/simcamera/scene.h"
#include "tests/image/golden_frame.h"
#include "tests/image/image_fixture.h"

namespace {

constexpr int kW = sim::scene::kFrameWidth, kH = sim::scene::kFrameHeight;

std::vector<std::uint8_t> imencode_of_bgr(const cv::Mat& bgra) {
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    std::vector<std::uint8_t> jpeg;
    EXPECT_TRUE(cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80}));
    return jpeg;
}

// A camera frame (YUYV) annotated as the application does: converted, the scene's boxes drawn,
// then either the camera-size frame with timing lines, or the 1920 x 1080 canvas.
cv::Mat annotated(const std::vector<std::uint8_t>& yuyv, uint64_t frame, bool canvas) {
    ImageOverMemory over(kW, kH, 1920, 1080);
    over.image.camera_to_image(yuyv.data(), static_cast<int>(yuyv.size()));
    over.image.convert_format();
    for (const auto& o : sim::scene::objects(frame))
        over.image.draw_rect(o.cx, o.cy, o.width, o.height, (o.name + " 0.93").c_str(),
                             box_color[static_cast<std::size_t>(o.class_id)]);
    if (!canvas) {
        over.image.write_string_rgb_on_frame("Total AI Time :  21.3msec", 2, 5, 25, 0.4f, 0xFFF000);
        return cv::Mat(kH, kW, CV_8UC4, over.current()).clone();
    }
    over.image.convert_size(kW, 1280, kH, 960, true);
    over.image.write_string_rgb("Total AI Time :  21.3msec", 2, 10, 50, 0.8f, 0xFFF000);
    return cv::Mat(1080, 1920, CV_8UC4, over.current()).clone();
}

// Frame `frame` of a simulated camera of the given entry ("image:PATH", "video:PATH").
std::vector<std::uint8_t> camera_frame(const std::string& entry, uint64_t frame) {
    const sim::CameraList list = sim::parse_camera_list(entry);
    if (!list.error.empty() || list.cameras.empty()) throw std::runtime_error(entry + ": " + list.error);
    std::string error;
    const std::unique_ptr<sim::FrameSource> source = sim::make_frame_source(list.cameras[0], 0, &error);
    if (!source) throw std::runtime_error(entry + ": " + error);
    std::vector<std::uint8_t> yuyv(sim::scene::kFrameBytes);
    for (uint64_t f = 0; f <= frame; ++f) source->render(f, yuyv);
    // A camera that could not read its file shows one flat grey; these pictures have many lumas.
    const cv::Mat luma = cv::Mat(1, static_cast<int>(yuyv.size()), CV_8UC1, yuyv.data()).reshape(2, 1);
    cv::Mat channels[2];
    cv::split(luma, channels);
    double lowest = 0, highest = 0;
    cv::minMaxLoc(channels[0], &lowest, &highest);
    if (highest - lowest < 64) throw std::runtime_error(entry + ": a flat picture");
    return yuyv;
}

std::vector<std::uint8_t> scene_frame(uint64_t frame) {
    std::vector<std::uint8_t> yuyv(sim::scene::kFrameBytes);
    sim::scene::render(frame, yuyv);
    return yuyv;
}

// A short clip in a folder of the test's own, written once and removed at exit: moving colour
// bars, 320 x 240.
class VideoClip {
public:
    VideoClip() : folder_(std::filesystem::temp_directory_path() / ("jpeg_encoder_test." + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder_);
        cv::VideoWriter writer(path(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(320, 240));
        for (int i = 0; i < 6; ++i) {
            cv::Mat frame(240, 320, CV_8UC3);
            for (int x = 0; x < 320; ++x)
                frame.col(x).setTo(cv::Scalar((x * 3 + i * 20) % 256, (x + i * 40) % 256, 255 - x * 255 / 319));
            writer.write(frame);
        }
    }
    ~VideoClip() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string path() const { return (folder_ / "clip.avi").string(); }

private:
    std::filesystem::path folder_;
};

std::string video_clip() {
    static const VideoClip clip;
    return clip.path();
}

// A region of `picture` (sharing its rows, so the stride is the whole picture's).
cv::Mat region(const cv::Mat& picture, int x, int y, int w, int h) {
    return picture(cv::Rect(x, y, w, h));
}

cv::Mat noise(int w, int h) {
    cv::Mat picture(h, w, CV_8UC4);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    return picture;
}

struct EncodeCase {
    const char* name;
    std::function<cv::Mat()> picture;  // BGRA
};

const cv::Mat& scene_canvas() {
    static const cv::Mat canvas = annotated(scene_frame(12), 12, true);
    return canvas;
}

const EncodeCase kCases[] = {
    {"scene_canvas", [] { return scene_canvas(); }},
    {"scene_frame", [] { return annotated(scene_frame(12), 12, false); }},
    {"scene_frame_later", [] { return annotated(scene_frame(95), 95, false); }},
    {"golden_canvas", [] { return draw_golden_frame(); }},
    {"image_canvas", [] { return annotated(camera_frame("image:" + golden_frame_path(), 0), 0, true); }},
    {"image_frame", [] { return annotated(camera_frame("image:" + golden_frame_path(), 0), 0, false); }},
    {"video_canvas", [] { return annotated(camera_frame("video:" + video_clip(), 3), 3, true); }},
    {"video_frame", [] { return annotated(camera_frame("video:" + video_clip(), 4), 4, false); }},
    {"one_pixel", [] { return region(scene_canvas(), 700, 300, 1, 1); }},
    {"one_row_17", [] { return region(scene_canvas(), 701, 301, 17, 1); }},
    {"odd_7x5", [] { return region(scene_canvas(), 703, 305, 7, 5); }},
    {"odd_333x177_in_canvas", [] { return region(scene_canvas(), 401, 97, 333, 177); }},
    {"odd_1919x1079", [] { return region(scene_canvas(), 1, 1, 1919, 1079); }},
    {"tall_1x40", [] { return region(scene_canvas(), 900, 500, 1, 40); }},
    {"noise_101x67", [] { return noise(101, 67); }},
    {"noise_640x480", [] { return noise(640, 480); }},
};

class JpegEncoderBytes : public testing::TestWithParam<EncodeCase> {
protected:
    // One encoder for the whole table, as the image thread keeps one: every case runs after
    // pictures of other sizes went through the same compressor and buffer.
    static JpegEncoder& shared() {
        static JpegEncoder encoder(80);
        return encoder;
    }
};

TEST_P(JpegEncoderBytes, EqualToImencodeOfTheBgrConversion) {
    const cv::Mat picture = GetParam().picture();
    ASSERT_EQ(picture.type(), CV_8UC4);
    const std::vector<std::uint8_t> expected = imencode_of_bgr(picture);
    const std::vector<unsigned char>& got =
        shared().encode_bgra(picture.data, picture.cols, picture.rows, picture.step);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "same length, different bytes";
    // A fresh encoder gives the same bytes as the one that has seen other pictures.
    JpegEncoder fresh(80);
    EXPECT_TRUE(fresh.encode_bgra(picture.data, picture.cols, picture.rows, picture.step) == expected);
}

INSTANTIATE_TEST_SUITE_P(Pictures, JpegEncoderBytes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(JpegEncoder, OtherQualitiesMatchImencodeToo) {
    const cv::Mat& picture = scene_canvas();
    cv::Mat bgr;
    cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    for (int quality : {1, 50, 95, 100}) {
        std::vector<std::uint8_t> expected;
        ASSERT_TRUE(cv::imencode(".jpg", bgr, expected, {cv::IMWRITE_JPEG_QUALITY, quality}));
        JpegEncoder encoder(quality);
        EXPECT_TRUE(encoder.encode_bgra(picture.data, picture.cols, picture.rows, picture.step) == expected)
            << "quality " << quality;
    }
}

TEST(JpegEncoder, RefusesWhatJpegCannotHoldAndStaysUsable) {
    JpegEncoder encoder(80);
    const cv::Mat picture = noise(64, 48);
    EXPECT_THROW(encoder.encode_bgra(picture.data, 0, 48, picture.step), std::invalid_argument);
    EXPECT_THROW(encoder.encode_bgra(picture.data, 64, 0, picture.step), std::invalid_argument);
    EXPECT_THROW(encoder.encode_bgra(picture.data, 65501, 1, 65501 * 4), std::invalid_argument);
    EXPECT_THROW(encoder.encode_bgra(picture.data, 64, 48, 63 * 4), std::invalid_argument);
    EXPECT_THROW(encoder.encode_bgra(nullptr, 64, 48, picture.step), std::invalid_argument);
    EXPECT_THROW(JpegEncoder(0), std::invalid_argument);
    EXPECT_THROW(JpegEncoder(101), std::invalid_argument);
    EXPECT_TRUE(encoder.encode_bgra(picture.data, 64, 48, picture.step) == imencode_of_bgr(picture));
}

}  // namespace
