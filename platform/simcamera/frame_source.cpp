/*
 * Supplies the pictures of a simulated camera, drawn from a scene, a script, a still image or a
 * video. The factory picks the source by the kind in the spec and opens image and video files
 * itself, so an unreadable one fails there and not while streaming. After that render() fills a
 * caller's buffer for each frame, and delivered() lets the drawn sources log what the picture
 * contained. Image and video pictures are scaled and converted to YUYV on the way.
 */
#include "platform/simcamera/frame_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/simcamera/camera_config.h"
#include "platform/simcamera/scenario.h"
#include "platform/simcamera/scene.h"
#include "platform/simcamera/yuyv_encode.h"

namespace sim {
namespace {

// Any picture size is shown as the camera's 640 x 480.
cv::Mat to_frame_size(const cv::Mat& picture) {
    // A picture that already fits is returned as a second header on the same pixels, without a
    // copy.
    if (picture.cols == scene::kFrameWidth && picture.rows == scene::kFrameHeight) return picture;
    cv::Mat resized;
    // Width and height are scaled independently, so another aspect ratio is stretched, not cropped
    // or padded.
    cv::resize(picture, resized, cv::Size(scene::kFrameWidth, scene::kFrameHeight), 0, 0, cv::INTER_AREA);
    return resized;
}

// VISICAM_SIM_SCENE_TRUTH names a file that receives one JSON line per delivered frame.
class TruthFile {
public:
    TruthFile() {
        // Append mode lets the sources of several cameras, each with its own handle, add to one
        // file. With the variable unset or empty, or when the file cannot be opened, file_ stays
        // null and write() does nothing.
        if (const char* path = std::getenv("VISICAM_SIM_SCENE_TRUTH"); path && *path)
            file_.reset(std::fopen(path, "a"));
    }
    // `line` is only made when there is a file to write it to.
    template <typename MakeLine>
    void write(MakeLine&& line) {
        if (!file_) return;
        const std::string text = line() + "\n";
        std::fwrite(text.data(), 1, text.size(), file_.get());
        // Flushed per line so that a reader sees a frame's record soon after its delivery, and a
        // killed process loses no earlier lines.
        std::fflush(file_.get());
    }

private:
    // unique_ptr does not call its deleter for null, so fclose() never gets a null file.
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> file_;
};

class SceneSource final : public FrameSource {
public:
    explicit SceneSource(int camera_index) : camera_index_(camera_index) {}
    void render(uint64_t frame, std::span<uint8_t> out) override { scene::render(frame, out); }
    // Logging happens here and not in render(), so a frame that was drawn but never handed over
    // leaves no record.
    void delivered(uint64_t frame) override {
        truth_.write([&] { return scene::truth_json(camera_index_, frame); });
    }

private:
    const int camera_index_;
    TruthFile truth_;  // producer thread only (after construction)
};

class ScenarioSource final : public FrameSource {
public:
    // The script must not be null: render() and delivered() dereference it unchecked. Sharing
    // ownership keeps it alive after the camera spec is gone.
    ScenarioSource(std::shared_ptr<const scenario::Scenario> script, int camera_index)
        : script_(std::move(script)), camera_index_(camera_index) {}
    void render(uint64_t frame, std::span<uint8_t> out) override { scenario::render(*script_, frame, out); }
    void delivered(uint64_t frame) override {
        truth_.write([&] { return scenario::truth_json(*script_, camera_index_, frame); });
    }

private:
    const std::shared_ptr<const scenario::Scenario> script_;  // never changes
    const int camera_index_;
    TruthFile truth_;  // producer thread only (after construction)
};

class ImageSource final : public FrameSource {
public:
    explicit ImageSource(std::vector<uint8_t> frame) : frame_(std::move(frame)) {}
    // Every frame number shows the same bytes; `out` must hold at least a whole frame.
    void render(uint64_t, std::span<uint8_t> out) override { std::memcpy(out.data(), frame_.data(), frame_.size()); }

private:
    const std::vector<uint8_t> frame_;  // converted once
};

class VideoSource final : public FrameSource {
public:
    // last_ starts as zero bytes, which is what is shown until a first picture has been decoded.
    explicit VideoSource(cv::VideoCapture video) : video_(std::move(video)), last_(scene::kFrameBytes, 0) {}
    // The frame number is ignored: each call takes the next picture of the file, so what is shown
    // depends on how many calls came before.
    void render(uint64_t, std::span<uint8_t> out) override {
        cv::Mat picture;
        if (!video_.read(picture) || picture.empty()) {
            video_.set(cv::CAP_PROP_POS_FRAMES, 0);  // loop
            // The result needs no check, since an empty picture leaves last_ as it was.
            video_.read(picture);
        }
        // A file that yields nothing even from its start keeps showing its last picture.
        if (!picture.empty() && picture.type() == CV_8UC3) yuyv::from_bgr(to_frame_size(picture), last_);
        std::memcpy(out.data(), last_.data(), last_.size());
    }

private:
    cv::VideoCapture video_;     // producer thread only
    std::vector<uint8_t> last_;  // producer thread only
};

}  // namespace

std::unique_ptr<FrameSource> make_frame_source(const CameraSpec& spec, int camera_index, std::string* error) {
    switch (spec.kind) {
        case CameraSpec::Kind::scene:
            return std::make_unique<SceneSource>(camera_index);
        case CameraSpec::Kind::scenario:
            return std::make_unique<ScenarioSource>(spec.scenario, camera_index);
        case CameraSpec::Kind::image: {
            // IMREAD_COLOR yields three-channel BGR whatever the file holds, so greyscale images
            // work too.
            const cv::Mat picture = cv::imread(spec.path, cv::IMREAD_COLOR);
            if (picture.empty()) {
                *error = "cannot read image \"" + spec.path + "\"";
                return nullptr;
            }
            std::vector<uint8_t> frame(scene::kFrameBytes);
            yuyv::from_bgr(to_frame_size(picture), frame);
            return std::make_unique<ImageSource>(std::move(frame));
        }
        case CameraSpec::Kind::video: {
            cv::VideoCapture video(spec.path);
            if (!video.isOpened()) {
                *error = "cannot open video \"" + spec.path + "\"";
                return nullptr;
            }
            return std::make_unique<VideoSource>(std::move(video));
        }
        // Leaves the switch for the error below. `error` must point to a string, as the failing
        // paths write to it unchecked.
        case CameraSpec::Kind::other:
            break;
    }
    *error = "a non-UVC node has no pictures";
    return nullptr;
}

}  // namespace sim
