// The grab tool, run as a program on the simulated board.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace {

// Runs the visicam_grab program through a shell on a simulated scene camera and checks its exit
// status, its text and the files it leaves. run_grab collects both output streams and the status
// into a ToolRun, and the fixture provides a directory path that does not exist yet, so the tool
// has to create it.
struct ToolRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

ToolRun run_grab(const std::string& arguments) {
    const std::string command =
        "VISICAM_SIM=1 VISICAM_SIM_CAMERAS=scene " VISICAM_BIN_DIR "/visicam_grab " + arguments + " 2>&1";
    ToolRun result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
    const int status = pclose(pipe);
    // The status stays -1 when the program was ended by a signal, so this cannot be mistaken for
    // one of its exit codes.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class GrabTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("visicam_grab_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(GrabTool, WritesTheRequestedFramesAsPictures) {
    const ToolRun result = run_grab("3 " + dir.string());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "[INFO] USB Camera: /dev/video0\nwrote 3 frames to " + dir.string() + "\n");
    for (const char* name : {"frame_0000.png", "frame_0001.png", "frame_0002.png"}) {
        const cv::Mat picture = cv::imread((dir / name).string());
        EXPECT_EQ(picture.cols, 640) << name;
        EXPECT_EQ(picture.rows, 480) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "frame_0003.png"));
}

TEST_F(GrabTool, RefusesABadFrameCount) {
    // "0" is below the allowed range and "3x" has text after the number. Both must be refused
    // before the output directory is created.
    for (const char* count : {"0", "3x"}) {
        const ToolRun result = run_grab(std::string(count) + " " + dir.string());
        EXPECT_EQ(result.status, 2) << count;
        EXPECT_EQ(result.output, "usage: visicam_grab N OUTDIR   (N frames, 1 to 100000, written as PNG files)\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
