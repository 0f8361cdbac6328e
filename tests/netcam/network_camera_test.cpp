// The network camera at the Camera's interface against real streams: the simulated scene served
// over RTSP (H.264) and HTTP (MJPEG) by visicam_stream_server on a private port.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mmngr/mmngr_registry.h"
#include "tests/netcam/frame_checks.h"
#include "tests/netcam/network_camera_fixture.h"
#include "tests/netcam/stream_server_process.h"

namespace netcam_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr netcam::Placement kWholeFrame{0, 0, 640, 480};

// The picture is the scene's frame that its stamp names, within what the codec changes.
void expect_scene_picture(const Taken& taken, const netcam::Placement& place, double mean_limit) {
    ASSERT_FALSE(taken.pixels.empty()) << "no picture arrived";
    const auto number = read_stamp(taken.pixels.data(), place);
    ASSERT_TRUE(number.has_value());
    const Difference difference = compare_with_scene(taken.pixels.data(), place, *number);
    EXPECT_LT(difference.mean_luma, mean_limit) << "frame " << *number;
    EXPECT_LT(difference.share_far, 0.01) << "frame " << *number;
    EXPECT_TRUE(bars_are_grey(taken.pixels.data(), place));
}

using NetworkCamera = NetworkCameraTest;

TEST_F(NetworkCamera, RtspFramesLandInTheCaptureBuffersAsTheScenesNewestPictures) {
    StreamServer server("rtsp");
    ASSERT_EQ(mmngr_sim::live_count(), 0u);
    ASSERT_EQ(start(server.url()), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 6u);  // the same six buffers as with a UVC camera
    EXPECT_EQ(camera.fd, -1);

    // The buffer handed over is a capture buffer, by its physical address.
    const uint32_t address = camera.capture_image();
    ASSERT_NE(address, 0u);
    ASSERT_LT(camera.v4l2_buf.index, 3u);
    const Camera::camera_dma_buffer& buffer = *camera.dma_buf[camera.v4l2_buf.index];
    EXPECT_EQ(address, buffer.phys_addr);
    EXPECT_EQ(camera.get_img(), buffer.virt_addr);
    EXPECT_EQ(camera.get_size(), 0x96000u);
    ASSERT_EQ(camera.capture_qbuf(), 0);
    EXPECT_NE(camera.capture_qbuf(), 0);  // given back already

    uint64_t last = 0;
    for (int n = 0; n < 10; ++n) {
        const Taken taken = take_picture(camera, kWholeFrame);
        expect_scene_picture(taken, kWholeFrame, 4.0);
        if (taken.pixels.empty()) break;
        const uint64_t number = *read_stamp(taken.pixels.data(), kWholeFrame);
        if (n > 0) {
            EXPECT_GT(number, last);
        }
        last = number;
    }
    // A second without taking frames: the next one is the newest, not the one after the last.
    std::this_thread::sleep_for(1s);
    const Taken later = take_picture(camera, kWholeFrame);
    ASSERT_FALSE(later.pixels.empty());
    EXPECT_GE(*read_stamp(later.pixels.data(), kWholeFrame), last + 15);
    // (A server slow to answer may cost a first attempt: the lines are read once pictures came.)
    const auto printed = lines();
    EXPECT_EQ(printed.front(), "[INFO] Network Camera: " + server.url());
    EXPECT_TRUE(any_line_has(printed, "receiving 640x480 at 30 fps, shown as 640x480")) << joined(printed);

    EXPECT_EQ(close_promptly(), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 0u);
    for (const auto& capture : camera.dma_buf) EXPECT_EQ(capture, nullptr);
    EXPECT_EQ(camera.capture_image(), 0u);  // a late capture does not wait
    EXPECT_EQ(camera.get_img(), nullptr);
}

TEST_F(NetworkCamera, MjpegOverHttpArrivesLikeAnyOtherStream) {
    StreamServer server("mjpeg");
    ASSERT_EQ(start(server.url_with_credentials("viewer", "mjpeg-secret")), 0);
    for (int n = 0; n < 3; ++n) expect_scene_picture(take_picture(camera, kWholeFrame), kWholeFrame, 4.0);
    const auto printed = lines();
    EXPECT_EQ(printed.front(),
              "[INFO] Network Camera: http://***@127.0.0.1:" + std::to_string(server.port()) + "/scene.mjpg");
    EXPECT_TRUE(any_line_has(printed, "receiving 640x480")) << joined(printed);
    EXPECT_FALSE(any_line_has(printed, "mjpeg-secret"));
    EXPECT_EQ(close_promptly(), 0);
}

TEST_F(NetworkCamera, AWideStreamIsLetterboxedOnGrey) {
    StreamServer server("rtsp", {"--size", "1280x720"});
    ASSERT_EQ(start(server.url()), 0);
    const netcam::Placement place{0, 60, 640, 360};
    for (int n = 0; n < 3; ++n) expect_scene_picture(take_picture(camera, place), place, 6.0);
    const auto printed = lines();
    EXPECT_TRUE(any_line_has(printed, "receiving 1280x720 at 30 fps, shown as 640x360")) << joined(printed);
    EXPECT_EQ(close_promptly(), 0);
}

TEST_F(NetworkCamera, ALostServerMeansGreyFramesThenAReconnectWithinThreeSecondsOfItsReturn) {
    StreamServer server("rtsp");
    ASSERT_EQ(start(server.url()), 0);
    lines();
    for (int n = 0; n < 5; ++n) ASSERT_FALSE(take_picture(camera, kWholeFrame).pixels.empty());

    capture_lines();
    const int descriptors = open_descriptors();
    server.kill();
    // Five seconds without a server: frames keep coming, grey once the loss is noticed.
    const Watched outage = watch(camera, 5s, false);
    EXPECT_FALSE(outage.capture_failed);
    EXPECT_GE(outage.grey, 10);
    EXPECT_EQ(outage.pictures_after_grey, 0);  // no stale picture comes back

    server.restart();
    const auto restarted = Clock::now();
    Taken back;
    while (back.pixels.empty() && Clock::now() - restarted < 10s) {
        const Taken taken = take_frame(camera);
        if (!is_grey(taken.pixels.data()) && read_stamp(taken.pixels.data(), kWholeFrame)) back = taken;
    }
    const auto reconnect = Clock::now() - restarted;
    ASSERT_FALSE(back.pixels.empty()) << "no picture within 10 s of the restart";
    EXPECT_LE(reconnect, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(reconnect).count() << " ms";
    expect_scene_picture(back, kWholeFrame, 4.0);
    for (int n = 0; n < 5; ++n) ASSERT_FALSE(take_picture(camera, kWholeFrame).pixels.empty());
    EXPECT_EQ(open_descriptors(), descriptors);  // nothing of the lost connection stays open

    const auto printed = lines();
    EXPECT_LE(camera_lines(printed).size(), 3u) << joined(printed);
    EXPECT_TRUE(any_line_has(printed, "stream lost")) << joined(printed);
    EXPECT_TRUE(any_line_has(printed, "receiving 640x480")) << joined(printed);
    EXPECT_EQ(close_promptly(), 0);
}

TEST_F(NetworkCamera, AStreamThatStallsIsGivenUpAndReconnected) {
    // The server keeps the connection but sends nothing after 60 frames (counted per connection,
    // so every reconnect delivers pictures for two seconds).
    StreamServer server("rtsp", {"--stall-after", "60"});
    ASSERT_EQ(start(server.url()), 0);
    lines();
    capture_lines();
    const Watched seen = watch(camera, 8s, true);
    const auto printed = lines();
    EXPECT_FALSE(seen.capture_failed);
    EXPECT_GT(seen.grey, 0);
    EXPECT_GT(seen.pictures_after_grey, 0) << joined(printed);
    EXPECT_TRUE(any_line_has(printed, "stream lost: no picture for 2 s; reconnecting")) << joined(printed);
    EXPECT_EQ(close_promptly(), 0);
}

}  // namespace
}  // namespace netcam_test
