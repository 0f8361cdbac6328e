// Start-up paths of app_visicam on the simulated board, with the real program.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/app/fake_daemon.h"
#include "tests/app/program_run.h"

namespace app_test {
namespace {

constexpr uint64_t kAreaStart = 0x180000000ULL;

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(AppStartup, WithoutTheDeviceTheProgramEndsWithStatusOne) {
    WorkDir dir;
    ProgramRun app("app_visicam", dir, {}, {{"VISICAM_SIM", ""}});
    ASSERT_EQ(app.wait_exit(), 1);
    EXPECT_EQ(app.err(), "[ERROR] Failed to open Tarvo-AI Driver : errno=2\n");
    const auto lines = lines_of(app.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Application End");
    EXPECT_NE(app.out().find("Halvar Tarvo-AI Sample Application\nModel : metiuan Detection YOLOv6 | visicam\n"
                             "Input : USB Camera\n"),
              std::string::npos);
    const std::string log = read_file(app_log(dir));
    EXPECT_NE(log.find("] [logger] [info] ************************************************\n"), std::string::npos);
    EXPECT_NE(log.find("] [logger] [info]   Model : metiuan Detection YOLOv6 | visicam\n"), std::string::npos);
}

TEST(AppStartup, ArgumentLines) {
    struct Case {
        std::vector<std::string> args;
        int first, second;
    } cases[] = {{{}, 2, 2}, {{"3"}, 3, 2}, {{"abc"}, 0, 2}, {{"4", "5"}, 4, 5}};
    for (const Case& c : cases) {
        WorkDir dir;
        ProgramRun app("app_visicam", dir, c.args, {{"VISICAM_SIM", ""}});
        ASSERT_EQ(app.wait_exit(), 1);
        const std::string out = app.out();
        EXPECT_NE(out.find("Argument : <TARVO0_max_freq_factor> = " + std::to_string(c.first) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Argument : <AI-MAC_freq_factor> = " + std::to_string(c.second) + "\n"), std::string::npos)
            << out;
    }
}

TEST(AppStartup, ALogFileThatCannotBeCreatedEndsTheProgramBeforeTheDevice) {
    WorkDir dir;
    std::ofstream(dir.file("logs")) << "not a directory";
    ProgramRun app("app_visicam", dir, {}, {{"VISICAM_SIM", ""}});
    ASSERT_EQ(app.wait_exit(), 1);
    EXPECT_NE(app.err().find("[ERROR] Failed to create the log file logs/"), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find("Tarvo-AI Driver"), std::string::npos) << "the device must not be opened";
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

// The pre-processing size the daemon is asked for comes from the bundle's address map.
TEST(AppStartup, RegionRequestCarriesThePreprocessingSize) {
    struct Case {
        const char* map;  // nullptr: no address map
        uint64_t preruntime_size;
    } cases[] = {
        {nullptr, 0x1000000},
        {"tarvo_desc 0x0 0x1000001\n", 0x2000000},
        {"tarvo_desc 0x400000 0x1C00000\n", 0x2000000},
    };
    for (const Case& c : cases) {
        WorkDir dir;
        std::filesystem::create_directories(dir.file("visicam/preprocess"));
        if (c.map) std::ofstream(dir.file("visicam/preprocess/addr_map.txt")) << c.map;
        const std::string socket = dir.file("tessel.sock");
        FakeDaemon daemon(socket, 0, 0, false);
        ProgramRun app("app_visicam", dir, {}, {{"TESSEL_SOCKET", socket}});
        ASSERT_EQ(app.wait_exit(), 1) << app.err();
        const auto records = daemon.conversation();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, 1u);
        EXPECT_EQ(records[0].size, 0xF000000u);
        EXPECT_EQ(records[0].preruntime_size, c.preruntime_size) << (c.map ? c.map : "no map");
        EXPECT_NE(app.err().find("[TesselClient] Failed to receive OK response for STARTADDRESS"), std::string::npos);
        EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    }
}

TEST(AppStartup, AModelThatFailsToLoadSendsExactlyOneDoneAfterTheGrant) {
    WorkDir dir;
    dir.add_reference_model();
    std::filesystem::remove(dir.file("visicam/deploy.so"));
    const std::string socket = dir.file("tessel.sock");
    FakeDaemon daemon(socket, kAreaStart, kAreaStart + 0xF000000 - 0x1000000, true);
    ProgramRun app("app_visicam", dir, {}, {{"TESSEL_SOCKET", socket}});
    ASSERT_EQ(app.wait_exit(), 1) << app.err();
    const auto records = daemon.conversation();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 1u);
    EXPECT_EQ(records[1].type, 2u);
    EXPECT_EQ(records[2].type, 3u);
    EXPECT_NE(app.err().find("[ERROR] Failed to load model.\n"), std::string::npos) << app.err();
    EXPECT_EQ(count_of(app.err(), "[ERROR] Failed to load model."), 1);
}

// A bundle whose output is not exactly the network's 1 x 3 x 640 x 640 float input ends the start
// with a line naming both sizes, before any frame could read past the pre-processing result.
TEST(AppStartup, APreprocessingOutputThatIsNotTheNetworkInputEndsTheStart) {
    for (const char* size : {"0x4AFFFC", "0x4B0004"}) {
        WorkDir dir;
        dir.add_reference_model();
        const std::string map_path = dir.file("visicam/preprocess/addr_map.txt");
        std::string map = read_file(map_path);
        const std::string line = "data_out 0xC8000 0x4B0000";
        ASSERT_NE(map.find(line), std::string::npos);
        map.replace(map.find(line), line.size(), std::string("data_out 0xC8000 ") + size);
        std::ofstream(map_path, std::ios::trunc) << map;
        ProgramRun app("app_visicam", dir, {}, {{"TESSEL_SOCKET", dir.file("none.sock")}});
        ASSERT_EQ(app.wait_exit(), 1) << app.err();
        const std::string bytes = std::to_string(std::stoul(size, nullptr, 16));
        EXPECT_NE(app.err().find("[ERROR] Pre-processing output is " + bytes +
                                 " bytes but the network input 1x3x640x640 x 4 bytes is 4915200 bytes\n"),
                  std::string::npos)
            << app.err();
        EXPECT_EQ(app.out().find("Main Loop Starts"), std::string::npos);
        EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    }
}

}  // namespace
}  // namespace app_test
