// Test helper: the simulated board with a chosen camera list, undone afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// Switches the simulated board on through environment variables before each test and clears them
// afterwards, because the environment is shared by the whole process.
class SimulatedCameras : public ::testing::Test {
protected:
    void SetUp() override { setenv("VISICAM_SIM", "1", 1); }
    void TearDown() override {
        // A variable that a test sets but this list lacks would leak into later tests.
        for (const char* name :
             {"VISICAM_SIM", "VISICAM_SIM_CAMERAS", "USE_CAM_INDEX", "VISICAM_SIM_FAULT", "VISICAM_SIM_SCENE_TRUTH"})
            unsetenv(name);
    }
    static void use_cameras(const std::string& list) { setenv("VISICAM_SIM_CAMERAS", list.c_str(), 1); }
    static void use_cam_index(const std::optional<std::string>& value) {
        if (value)
            setenv("USE_CAM_INDEX", value->c_str(), 1);
        else
            unsetenv("USE_CAM_INDEX");
    }
};
