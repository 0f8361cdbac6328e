// Capture on a simulated UVC camera: frames arrive by "DMA" from the camera's producer thread.
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camera/camera.h"
#include "platform/device/device.h"
#include "platform/mmngr/mmngr_registry.h"
#include "platform/simcamera/scenario.h"
#include "platform/simcamera/scene.h"
#include "tests/app/program_run.h"
#include "tests/camera/simulated_board.h"

namespace {

using namespace std::chrono_literals;

// Buffers the driver holds neither in its incoming nor its outgoing queue: the application's.
int buffers_out(const Camera& camera) {
    int out = 0;
    for (uint32_t i = 0; i < Camera::kCaptureBufferCount; ++i) {
        // Rebuilt for each index, because VIDIOC_QUERYBUF writes the driver's answer into the same
        // structure. The query changes no queue, so counting does not disturb the capture.
        v4l2_buffer query{};
        query.index = i;
        query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        query.memory = V4L2_MEMORY_DMABUF;
        EXPECT_EQ(device::ioctl(camera.fd, VIDIOC_QUERYBUF, &query), 0);
        if (!(query.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE))) ++out;
    }
    return out;
}

class CameraCapture : public SimulatedCameras {
protected:
    // Chooses the simulated cameras first, since start_camera looks for them. The check for zero
    // live buffers makes later counts belong to this camera alone. A failed ASSERT in here leaves
    // only this helper, not the test that called it.
    void start(const char* cameras) {
        use_cameras(cameras);
        ASSERT_EQ(mmngr_sim::live_count(), 0u);
        testing::internal::CaptureStdout();
        ASSERT_EQ(camera.start_camera(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] USB Camera: /dev/video0\n");
    }
    Camera camera;
};

TEST_F(CameraCapture, FramesLandInTheCaptureBuffersWithTheScenesContent) {
    start("scene");
    // All six buffers exist, cleared and with distinct physical addresses.
    const Camera::camera_dma_buffer* all[] = {camera.wayland_buf.get(), camera.overlay_buf.get(),
                                              camera.tarvoai_buf.get(), camera.dma_buf[0].get(),
                                              camera.dma_buf[1].get(),  camera.dma_buf[2].get()};
    // In the order of the array above. 0x96000 is 614400 bytes, one 640 x 480 frame at 2 bytes per
    // pixel.
    const uint32_t sizes[] = {0xFD2000, 0xFD2000, 0xC8000, 0x96000, 0x96000, 0x96000};
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_NE(all[i], nullptr);
        EXPECT_EQ(all[i]->buf_size, sizes[i]);
        EXPECT_NE(all[i]->phys_addr, 0u);
        EXPECT_GE(all[i]->dmabuf_fd, 0);
        // With j below i, each pair of buffers is compared exactly once.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i]->phys_addr, all[j]->phys_addr);
    }
    EXPECT_EQ(mmngr_sim::live_count(), 6u);
    EXPECT_EQ(buffers_out(camera), 0);

    std::vector<uint8_t> expected(sim::scene::kFrameBytes);
    uint32_t last_sequence = 0;
    // Six rounds over three capture buffers can only succeed if buffers handed back are filled
    // again.
    for (int n = 0; n < 6; ++n) {
        const uint32_t phys = camera.capture_image();
        ASSERT_NE(phys, 0u);
        // The driver chooses which buffer it hands out, so the index is taken from the dequeued
        // v4l2_buf and not from the loop counter.
        const uint32_t index = camera.v4l2_buf.index;
        ASSERT_LT(index, 3u);
        const Camera::camera_dma_buffer& frame = *camera.dma_buf[index];
        EXPECT_EQ(phys, frame.phys_addr);
        EXPECT_EQ(camera.get_img(), frame.virt_addr);
        EXPECT_EQ(camera.get_size(), frame.buf_size);
        EXPECT_EQ(buffers_out(camera), 1);
        // Sequence numbers must rise but may skip. The first frame has no predecessor to compare
        // with.
        if (n > 0) {
            EXPECT_GT(camera.v4l2_buf.sequence, last_sequence);
        }
        last_sequence = camera.v4l2_buf.sequence;

        // The expected picture is rendered from the delivered sequence number and not from n, so a
        // skipped frame does not count as a wrong picture.
        sim::scene::render(camera.v4l2_buf.sequence, expected);
        EXPECT_EQ(std::memcmp(camera.get_img(), expected.data(), expected.size()), 0)
            << "frame " << camera.v4l2_buf.sequence << " differs from its ground truth";

        ASSERT_EQ(camera.capture_qbuf(), 0);
        EXPECT_EQ(buffers_out(camera), 0);
    }

    // Closing has to release all six buffers, reset fd to -1 and clear the pointers, so that
    // nothing still refers to freed memory.
    EXPECT_EQ(camera.close_camera(), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 0u);
    EXPECT_EQ(camera.fd, -1);
    for (const auto& buffer : camera.dma_buf) EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(camera.wayland_buf, nullptr);
    EXPECT_EQ(camera.overlay_buf, nullptr);
    EXPECT_EQ(camera.tarvoai_buf, nullptr);
}

TEST_F(CameraCapture, AScenarioCameraDeliversItsScriptAndWritesTheTruthOfEveryDeliveredFrame) {
    const std::string path = std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/six_objects.json";
    const sim::scenario::Loaded script = sim::scenario::load(path);
    ASSERT_NE(script.scenario, nullptr) << script.error;
    const app_test::WorkDir dir;
    // Set before the camera starts, so that the first delivered frame already gets its truth line.
    setenv("VISICAM_SIM_SCENE_TRUTH", dir.file("truth.jsonl").c_str(), 1);
    start(("scenario:" + path).c_str());

    std::vector<uint8_t> expected(sim::scene::kFrameBytes);
    std::vector<uint32_t> captured;
    for (int n = 0; n < 6; ++n) {
        ASSERT_NE(camera.capture_image(), 0u);
        const uint32_t frame = camera.v4l2_buf.sequence;
        sim::scenario::render(*script.scenario, frame, expected);
        EXPECT_EQ(std::memcmp(camera.get_img(), expected.data(), expected.size()), 0) << "frame " << frame;
        captured.push_back(frame);
        ASSERT_EQ(camera.capture_qbuf(), 0);
    }
    EXPECT_EQ(camera.close_camera(), 0);

    // One line per delivered frame (the dequeued ones and those still queued), in order, each the
    // truth of its frame.
    std::vector<uint32_t> written;
    for (const std::string& text : app_test::lines_of(app_test::read_file(dir.file("truth.jsonl")))) {
        const auto line = nlohmann::json::parse(text);
        const uint32_t frame = line.at("frame");
        // Compared as text and not as parsed JSON, so the order of keys and the number format
        // count too. The 0 is the camera's number, the only one in the list.
        EXPECT_EQ(text, sim::scenario::truth_json(*script.scenario, 0, frame));
        if (!written.empty()) {
            EXPECT_GT(frame, written.back());
        }
        written.push_back(frame);
    }
    // The file may hold more frames than were captured, because frames finished but not dequeued
    // are written as well. Hence the check goes one way only.
    for (const uint32_t frame : captured)
        EXPECT_NE(std::find(written.begin(), written.end(), frame), written.end()) << "no truth for frame " << frame;
}

TEST_F(CameraCapture, AFaultyScenarioFileLeavesNoCameraAndIsReportedOncePerFault) {
    const app_test::WorkDir dir;
    const std::string path = dir.file("scenario.json");
    // Makes one start that must fail, checks its line on standard output and returns what went to
    // standard error. The same camera object is used for each attempt.
    const auto attempt = [this](const std::string& cameras) {
        use_cameras(cameras);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(camera.start_camera(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open_camera_device\n");
        return testing::internal::GetCapturedStderr();
    };
    const std::string missing =
        "[SIM] VISICAM_SIM_CAMERAS: scenario \"" + path + "\": cannot read the file (No such file or directory)\n";
    // The list also names a good camera, yet the start fails: one faulty entry rejects the whole
    // list.
    EXPECT_EQ(attempt("scene,scenario:" + path), missing);
    EXPECT_EQ(attempt("scene,scenario:" + path), "") << "the same fault again";

    // The file now exists but has a different fault, so a new line is due.
    std::ofstream(path) << R"({"frames": 0, "objects": []})";
    EXPECT_EQ(attempt("scene,scenario:" + path), "[SIM] VISICAM_SIM_CAMERAS: scenario \"" + path +
                                                     "\": \"frames\" must be an integer from 1 to 1000000000\n");
    std::filesystem::remove(path);
    // Reported again although the same text was printed earlier: a fault is left out only when it
    // repeats the one just before it.
    EXPECT_EQ(attempt("scene,scenario:" + path), missing) << "a fault that came back after another one";
}

TEST_F(CameraCapture, AFrameCarriesTheTimeTheDriverFinishedIt) {
    // With stall=2 the camera delivers two frames and then no more.
    start("scene:stall=2");
    ASSERT_NE(camera.capture_image(), 0u);
    ASSERT_EQ(camera.capture_qbuf(), 0);
    // The camera's second and last frame finishes while nobody dequeues: its stamp is older than
    // the call that dequeues it.
    std::this_thread::sleep_for(100ms);
    timespec asked{};
    // CLOCK_MONOTONIC, because the frame's stamp is compared with this reading and both must come
    // from the same clock.
    clock_gettime(CLOCK_MONOTONIC, &asked);
    ASSERT_NE(camera.capture_image(), 0u);
    const int64_t stamp = camera.capture_time_ns();
    EXPECT_GT(stamp, 0);
    // The seconds are widened to 64 bits before the multiplication, which could overflow where
    // time_t is 32 bits wide.
    EXPECT_LT(stamp, int64_t{asked.tv_sec} * 1'000'000'000 + asked.tv_nsec);
    EXPECT_EQ(camera.capture_qbuf(), 0);
    EXPECT_EQ(camera.close_camera(), 0);
}

TEST_F(CameraCapture, ARefusedFrameRateStillStarts) {
    use_cameras("scene:nofps");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is kept and asserted only after both captures are collected, so a failed start
    // cannot leave the streams captured.
    const int started = camera.start_camera();
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0);
    // The refused rate is reported with its errno text, but start_camera still returns 0 and
    // frames still arrive.
    EXPECT_EQ(err, std::string("VIDIOC_S_PARM: ") + std::strerror(EIO) + "\n");
    EXPECT_NE(camera.capture_image(), 0u);
    EXPECT_EQ(camera.capture_qbuf(), 0);
    EXPECT_EQ(camera.close_camera(), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 0u);
}

TEST_F(CameraCapture, AFailedFlushFailsTheCaptureButTheBufferCanGoBack) {
    start("scene");
    // Set after the start, so the fault meets the capture and not the setup.
    setenv("VISICAM_SIM_FAULT", "flush", 1);
    EXPECT_EQ(camera.capture_image(), 0u);
    EXPECT_EQ(buffers_out(camera), 1);  // dequeued all the same
    // A return of 0 from capture_image does not mean that no buffer was taken. Without this call
    // the driver would be one of its three buffers short.
    EXPECT_EQ(camera.capture_qbuf(), 0);
    EXPECT_EQ(buffers_out(camera), 0);
    // The fault also hits a direct flush of a buffer that is not part of the capture queue; the
    // same call returns 0 once the variable is unset.
    EXPECT_NE(camera.video_buffer_flush_dmabuf(camera.tarvoai_buf->alloc_id, camera.tarvoai_buf->buf_size), 0);

    unsetenv("VISICAM_SIM_FAULT");
    EXPECT_NE(camera.capture_image(), 0u);
    EXPECT_EQ(camera.capture_qbuf(), 0);
    EXPECT_EQ(camera.video_buffer_flush_dmabuf(camera.tarvoai_buf->alloc_id, camera.tarvoai_buf->buf_size), 0);
    EXPECT_EQ(camera.close_camera(), 0);
}

TEST_F(CameraCapture, AStalledCameraBlocksCapture) {
    start("scene:stall=2");
    for (int n = 0; n < 2; ++n) {
        ASSERT_NE(camera.capture_image(), 0u);
        ASSERT_EQ(camera.capture_qbuf(), 0);
    }
    // Runs on its own thread because the call blocks in the dequeue, and this thread has to stay
    // free to stop the stream.
    auto waiting = std::async(std::launch::async, [this] { return camera.capture_image(); });
    // Two frames' time and much more: nothing arrives, the capture keeps waiting.
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);

    // Stopping the stream is what ends such a wait; the dequeue then fails.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(device::ioctl(camera.fd, VIDIOC_STREAMOFF, &type), 0);
    // The limit matters only when the wait does not end. Leaving the test normally would then hang
    // as well, since the future from std::async waits for its thread when destroyed.
    if (waiting.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "capture_image did not return after the stream stopped";
        std::abort();  // the waiting thread cannot be joined; end rather than hang
    }
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_EQ(camera.close_camera(), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 0u);
}

}  // namespace
