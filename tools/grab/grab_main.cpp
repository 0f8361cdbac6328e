// visicam_grab N OUTDIR: starts the camera exactly as the application does (USE_CAM_INDEX picks
// the UVC camera), writes N frames as OUTDIR/frame_0000.png, ... and stops it again.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"

namespace {

constexpr int max_frames = 100000;

bool parse_count(std::string_view text, int* count) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *count);
    return error == std::errc() && end == text.data() + text.size() && *count > 0 && *count <= max_frames;
}

// Writes the frame just dequeued; false (with a message) when it cannot be written.
bool write_frame(const Camera& camera, const std::filesystem::path& file) {
    const cv::Mat yuyv(camera.h, camera.w, CV_8UC2, camera.get_img());
    cv::Mat bgr;
    cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
    if (cv::imwrite(file.string(), bgr)) return true;
    std::fprintf(stderr, "visicam_grab: cannot write %s\n", file.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    if (argc != 3 || !parse_count(argv[1], &count)) {
        std::fprintf(stderr, "usage: visicam_grab N OUTDIR   (N frames, 1 to %d, written as PNG files)\n", max_frames);
        return 2;
    }
    const std::filesystem::path out_dir = argv[2];
    std::error_code error;
    std::filesystem::create_directories(out_dir, error);
    if (error) {
        std::fprintf(stderr, "visicam_grab: cannot create %s: %s\n", out_dir.c_str(), error.message().c_str());
        return 1;
    }

    Camera camera;
    if (camera.start_camera() != 0) {
        camera.close_camera();  // whatever was allocated before the failure
        return 1;
    }
    int written = 0;
    for (; written < count; ++written) {
        if (camera.capture_image() == 0) {
            std::fprintf(stderr, "visicam_grab: capture failed after %d frames\n", written);
            camera.capture_qbuf();
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04d.png", written);
        const bool ok = write_frame(camera, out_dir / name);
        camera.capture_qbuf();
        if (!ok) break;
    }
    camera.close_camera();
    std::printf("wrote %d frames to %s\n", written, out_dir.c_str());
    return written == count ? 0 : 1;
}
