// Which camera node the application opens, for both application builds.
#include <dirent.h>
#include <linux/videodev2.h>

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "platform/device/device.h"
#include "tests/camera/simulated_board.h"

namespace {

// Runs a table of camera lists, USE_CAM_INDEX settings and selection rules against Camera, and
// checks which video node ends up open. Each row goes from SelectionCase through the environment
// into a new Camera. Rows without a usable camera expect start_camera to fail; the others only
// open the device, then ask the driver which node it is. Both paths compare counts of open
// descriptors, so a node that was examined and skipped must have been closed.
struct SelectionCase {
    const char* what;
    const char* cameras;  // VISICAM_SIM_CAMERAS
    std::optional<std::string> use_cam_index;
    CameraChoice choice;
    int expected_node;  // -1: no camera is opened
};

// Lets gtest print the description of a row in a failure message.
std::ostream& operator<<(std::ostream& out, const SelectionCase& c) {
    return out << c.what;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. This surplus
// is the same on each call, so only differences between two counts mean anything.
int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

class CameraSelection : public SimulatedCameras, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(CameraSelection, OpensTheExpectedNode) {
    const SelectionCase& c = GetParam();
    use_cameras(c.cameras);
    use_cam_index(c.use_cam_index);
    Camera camera(c.choice);
    const int descriptors_before = open_descriptor_count();

    if (c.expected_node < 0) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(camera.start_camera(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open_camera_device\n");
        // Every node that was looked at has been closed again.
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
        return;
    }

    testing::internal::CaptureStdout();
    ASSERT_EQ(camera.open_camera_device(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[INFO] USB Camera: /dev/video" + std::to_string(c.expected_node) + "\n");
    v4l2_capability caps{};
    ASSERT_EQ(device::ioctl(camera.fd, VIDIOC_QUERYCAP, &caps), 0);
    // The bus name comes from the opened device itself, so it confirms the node independently of
    // the printed path.
    EXPECT_EQ(reinterpret_cast<const char*>(caps.bus_info), "usb-visicam-sim-" + std::to_string(c.expected_node));
    // Only the chosen node stays open; skipped nodes were closed.
    EXPECT_EQ(open_descriptor_count(), descriptors_before + 1);
    EXPECT_EQ(camera.close_camera(), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

constexpr auto streaming = CameraChoice::by_use_cam_index;
constexpr auto display = CameraChoice::first_uvc;

// Indexes count UVC cameras, not nodes: in "scene,other,scene" index 1 skips node 1 and opens
// /dev/video2. The display rule ignores the index, so "other,scene,scene" with index 1 still opens
// node 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraSelection,
    ::testing::Values(
        SelectionCase{"no node at all", "", std::nullopt, streaming, -1},
        SelectionCase{"only a non-UVC node", "other", std::nullopt, streaming, -1},
        SelectionCase{"one UVC camera, index unset", "scene", std::nullopt, streaming, 0},
        SelectionCase{"index not a number counts as 0", "scene,scene", std::string("abc"), streaming, 0},
        SelectionCase{"two UVC cameras, index 1 takes the second", "scene,scene", std::string("1"), streaming, 1},
        SelectionCase{"two UVC cameras, index 5 fails", "scene,scene", std::string("5"), streaming, -1},
        SelectionCase{"non-UVC node first is skipped", "other,scene", std::string("0"), streaming, 1},
        SelectionCase{"UVC positions skip non-UVC nodes", "scene,other,scene", std::string("1"), streaming, 2},
        SelectionCase{"display build takes the first UVC camera", "other,scene,scene", std::string("1"), display, 1},
        SelectionCase{"display build with no UVC camera", "other,other", std::nullopt, display, -1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
