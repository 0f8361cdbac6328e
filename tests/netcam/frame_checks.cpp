/*
 * Checks camera frames in YUYV layout against the simulated scene, and takes such frames from a
 * camera. Grey frames are recognised by comparing each pixel, scene pictures by the number stamped
 * in their bottom rows, which is read wherever the placement puts them. That number lets the scene
 * be rendered again and compared by luma. The capture helpers build on one another: take_frame
 * copies a frame and returns its buffer, while take_picture and watch loop over it and stop when a
 * capture fails.
 */
#include "tests/netcam/frame_checks.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>

#include <opencv2/imgproc.hpp>

#include "platform/simcamera/scene.h"

namespace netcam_test {

namespace {

constexpr int kDark = 90, kLight = 150;  // the stamp's blocks are 40 and 200
constexpr int kFar = 48;

// YUYV stores two bytes per pixel with luma first, so in a 640-pixel row the pixel x=3, y=1 is at
// byte (640+3)*2 = 1286.
uint8_t luma_at(const uint8_t* frame, int x, int y) {
    return frame[(size_t(y) * netcam::kFrameWidth + x) * 2];
}

}  // namespace

bool is_grey(const uint8_t* frame) {
    // An empty placement contains no pixel, so none is skipped.
    return bars_are_grey(frame, {0, 0, 0, 0});
}

bool bars_are_grey(const uint8_t* frame, const netcam::Placement& place) {
    for (int y = 0; y < netcam::kFrameHeight; ++y) {
        for (int x = 0; x < netcam::kFrameWidth; ++x) {
            if (x >= place.x && x < place.x + place.width && y >= place.y && y < place.y + place.height) continue;
            const uint8_t* pair = frame + (size_t(y) * netcam::kFrameWidth + x) * 2;
            if (pair[0] != netcam::kGreyLuma || pair[1] != netcam::kGreyChroma) return false;
        }
    }
    return true;
}

std::optional<uint64_t> read_stamp(const uint8_t* frame, const netcam::Placement& place) {
    const double sx = double(place.width) / sim::scene::kFrameWidth;
    const double sy = double(place.height) / sim::scene::kFrameHeight;
    // The middle of each 8 x 8 block in the scene, mapped to where the picture sits.
    const int y = place.y + int((sim::scene::kFrameHeight - sim::scene::kStampBlock / 2) * sy);
    uint64_t number = 0;
    for (int bit = 0; bit < sim::scene::kStampBits; ++bit) {
        // Bit 0 is the leftmost block: its middle is scene column 4, that of bit 1 column 12.
        const int x = place.x + int((bit * sim::scene::kStampBlock + sim::scene::kStampBlock / 2) * sx);
        const int luma = luma_at(frame, x, y);
        // The empty frame's grey, 0x72 or 114, falls between the limits and gives no number.
        if (luma > kDark && luma < kLight) return std::nullopt;
        if (luma >= kLight) number |= uint64_t(1) << bit;
    }
    return number;
}

Difference compare_with_scene(const uint8_t* frame, const netcam::Placement& place, uint64_t number) {
    std::vector<uint8_t> truth(sim::scene::kFrameBytes);
    sim::scene::render(number, truth);
    cv::Mat truth_luma;
    // The Mat only wraps the vector's memory, and channel 0 is the luma.
    cv::extractChannel(cv::Mat(sim::scene::kFrameHeight, sim::scene::kFrameWidth, CV_8UC2, truth.data()), truth_luma,
                       0);
    if (place.width != truth_luma.cols || place.height != truth_luma.rows)
        cv::resize(truth_luma, truth_luma, cv::Size(place.width, place.height), 0, 0, cv::INTER_AREA);
    Difference difference;
    long far = 0;
    double total = 0;
    for (int y = 0; y < place.height; ++y) {
        for (int x = 0; x < place.width; ++x) {
            const int delta = std::abs(int(luma_at(frame, place.x + x, place.y + y)) - truth_luma.at<uint8_t>(y, x));
            total += delta;
            if (delta > kFar) ++far;
        }
    }
    // The placement must not be empty, as both results are divided by its area.
    const double pixels = double(place.width) * place.height;
    difference.mean_luma = total / pixels;
    difference.share_far = far / pixels;
    return difference;
}

Taken take_frame(Camera& camera) {
    Taken taken;
    taken.address = camera.capture_image();
    taken.sequence = camera.v4l2_buf.sequence;
    if (taken.address != 0 && camera.get_img()) {
        const auto* pixels = static_cast<const uint8_t*>(camera.get_img());
        // Copied before capture_qbuf below, after which the camera may fill the buffer again.
        taken.pixels.assign(pixels, pixels + camera.get_size());
    }
    if (camera.get_img()) camera.capture_qbuf();
    return taken;
}

Taken take_picture(Camera& camera, const netcam::Placement& place, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        Taken taken = take_frame(camera);
        if (taken.address == 0) return {};
        if (!is_grey(taken.pixels.data()) && read_stamp(taken.pixels.data(), place)) return taken;
    }
    return {};
}

Watched watch(Camera& camera, std::chrono::steady_clock::duration span, bool until_back) {
    Watched seen;
    const auto until = std::chrono::steady_clock::now() + span;
    // Time is checked between captures only, so the last one can end after the deadline.
    while (std::chrono::steady_clock::now() < until && !(until_back && seen.pictures_after_grey > 0)) {
        const Taken taken = take_frame(camera);
        if (taken.address == 0) {
            seen.capture_failed = true;
            break;
        }
        // Pictures before the first grey frame are counted nowhere.
        if (is_grey(taken.pixels.data()))
            ++seen.grey;
        else if (seen.grey > 0)
            ++seen.pictures_after_grey;
    }
    return seen;
}

int open_descriptors() {
    int count = 0;
    // The iterator's own descriptor is counted too, so compare two results rather than rely on
    // one.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace netcam_test
