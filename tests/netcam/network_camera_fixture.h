// Test fixture: a Camera on the simulated board reading USE_CAM_URL, with its console lines
// captured and a close that must not hang.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "tests/camera/simulated_board.h"

namespace netcam_test {

class NetworkCameraTest : public SimulatedCameras {
protected:
    void TearDown() override {
        unsetenv("USE_CAM_URL");
        SimulatedCameras::TearDown();
    }

    // Starts the camera on `url` with standard output and error captured until lines() is called.
    int start(const std::string& url) {
        setenv("USE_CAM_URL", url.c_str(), 1);
        capture_lines();
        return camera.start_camera();
    }

    void capture_lines() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }

    // What was printed since capture_lines, one entry a line; capturing stops.
    std::vector<std::string> lines() {
        std::vector<std::string> all;
        for (const std::string& text :
             {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()}) {
            size_t begin = 0;
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
                all.push_back(text.substr(begin, end - begin));
                begin = end + 1;
            }
            if (begin < text.size()) all.push_back(text.substr(begin));
        }
        return all;
    }

    // close_camera, which must return within 2 s; a close that hangs ends the test program.
    int close_promptly() {
        auto closing = std::async(std::launch::async, [this] { return camera.close_camera(); });
        if (closing.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "close_camera took longer than 2 s";
            if (closing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
        }
        return closing.get();
    }

    Camera camera;
};

// Whether any line contains `text`.
inline bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The lines the network camera printed (a failing check's own report may be among the captured).
inline std::vector<std::string> camera_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> own;
    for (const std::string& line : lines)
        if (line.find("] Network Camera: ") != std::string::npos) own.push_back(line);
    return own;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace netcam_test
