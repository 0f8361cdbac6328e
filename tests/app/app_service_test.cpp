// The application as a service manager runs it: stop signals, exit statuses, the bounded log,
// standard input left as it was, and readiness and watchdog notices on a NOTIFY_SOCKET.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

const char* const kShutdownLines[] = {"Main Process Terminated", "Img Thread Terminated", "Capture Thread Terminated",
                                      "AI Inference Thread Terminated", "Key Hit Thread Terminated"};

std::map<std::string, std::string> base_environment(const WorkDir& dir) {
    return {{"TESSEL_SOCKET", dir.file("no-daemon.sock")}, {"YOLOX_WS_PORT", std::to_string(stream_test::free_port())}};
}

void expect_clean_shutdown(const ProgramRun& app) {
    const std::string out = app.out();
    for (const char* line : kShutdownLines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(lines_of(out).back(), "Application End");
    EXPECT_EQ(app.err().find("on time"), std::string::npos) << app.err();
}

struct StopCase {
    const char* name;
    const char* program;
    int signal;  // 0: ENTER
    bool during_start_up;
    bool input_ended_first = false;  // standard input closed before the signal: ended, not a key
};

class StopRequest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRequest, StopsCleanlyWithStatusZero) {
    const StopCase& c = GetParam();
    WorkDir dir;
    dir.add_reference_model();
    auto environment = base_environment(dir);
    ProgramRun app(c.program, dir, {}, environment);
    if (c.during_start_up) {
        ASSERT_TRUE(app.wait_for_out("Argument : <AI-MAC_freq_factor>")) << app.err();
        app.signal(c.signal);
    } else {
        ASSERT_TRUE(app.wait_for_out("Main Loop Starts")) << app.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.signal == 0) {
            app.type("\n");
        } else {
            if (c.input_ended_first) {
                app.close_input();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            app.signal(c.signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            app.signal(c.signal);  // a second signal during the shutdown changes nothing
        }
    }
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    expect_clean_shutdown(app);
    if (c.signal != 0) {
        EXPECT_NE(app.out().find(std::string(sigabbrev_np(c.signal)) + " received."), std::string::npos) << app.out();
    }
    EXPECT_EQ(app.input_status_flags() & O_NONBLOCK, 0) << "standard input left non-blocking";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopRequest,
                         ::testing::Values(StopCase{"Enter", "app_visicam", 0, false},
                                           StopCase{"Sigterm", "app_visicam", SIGTERM, false},
                                           StopCase{"Sigint", "app_visicam", SIGINT, false},
                                           StopCase{"SigtermDuringStartUp", "app_visicam", SIGTERM, true},
                                           StopCase{"SigintDuringStartUp", "app_visicam", SIGINT, true},
                                           StopCase{"SigtermAfterInputEnded", "app_visicam", SIGTERM, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    std::map<std::string, std::string> environment;
    bool with_model;
    int status;
    const char* message;  // on standard error
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, TellsHowTheRunEnded) {
    const StatusCase& c = GetParam();
    WorkDir dir;
    if (c.with_model) dir.add_reference_model();
    auto environment = base_environment(dir);
    for (const auto& [key, value] : c.environment) environment[key] = value;
    ProgramRun app("app_visicam", dir, {}, environment);
    if (c.status == 0) {
        ASSERT_TRUE(app.wait_for_out("Main Loop Starts")) << app.err();
        app.type("\n");
    }
    ASSERT_EQ(app.wait_exit(), c.status) << app.err();
    EXPECT_NE(app.err().find(c.message), std::string::npos) << app.err();
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        StatusCase{"Stopped", {}, true, 0, ""},
        StatusCase{"NoDevice", {{"VISICAM_SIM", ""}}, true, 1, "[ERROR] Failed to open Tarvo-AI Driver : errno=2\n"},
        StatusCase{"NoModel", {}, false, 1, "[ERROR] Failed to run Pre-processing Runtime Load().\n"},
        StatusCase{
            "NoMemoryArea", {{"VISICAM_SIM_FAULT", "area"}}, true, 1, "[ERROR] Failed to get Tarvo-AI Memory Area"},
        StatusCase{
            "NoUvcCamera", {{"VISICAM_SIM_CAMERAS", "other"}}, true, 255, "[ERROR] Failed to initialize Camera.\n"},
        StatusCase{"RunFailsAfterStartUp",
                   {{"VISICAM_SIM_FAULT", "run"}},
                   true,
                   255,
                   "[ERROR] Model runtime failed: run: the accelerator reported a failure\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Log, RotatesWithinItsBound) {
    WorkDir dir;
    dir.add_reference_model();
    auto environment = base_environment(dir);
    environment["VISICAM_LOG_MAX_BYTES"] = "4096";
    environment["VISICAM_LOG_FILES"] = "3";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("Main Loop Starts")) << app.err();
    // A few hundred log lines a second: enough to rotate several times.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"))) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 3u) << "the current file and two older ones";
    std::sort(files.begin(), files.end());
    const std::string current = files.back().filename().string();  // "<time>_app_visicam.log" sorts last
    EXPECT_TRUE(current.ends_with("_app_visicam.log")) << current;
    for (const auto& file : files) {
        EXPECT_LE(std::filesystem::file_size(file), 4096u) << file;
        const std::string text = read_file(file.string());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "whole lines only: " << file;
    }
}

TEST(Log, BadLimitsAreReportedAndTheDefaultsUsed) {
    WorkDir dir;
    ProgramRun app("app_visicam", dir, {},
                   {{"VISICAM_SIM", ""}, {"VISICAM_LOG_MAX_BYTES", "12x"}, {"VISICAM_LOG_FILES", "0"}});
    ASSERT_EQ(app.wait_exit(), 1);
    EXPECT_NE(
        app.err().find("[ERROR] VISICAM_LOG_MAX_BYTES=\"12x\" is not a number of bytes from 4096; using 8388608\n"),
        std::string::npos)
        << app.err();
    EXPECT_NE(app.err().find("[ERROR] VISICAM_LOG_FILES=\"0\" is not a number from 1 to 100; using 4\n"),
              std::string::npos)
        << app.err();
    EXPECT_FALSE(app_log(dir).empty());
}

// A datagram socket standing in for systemd's notification socket.
class FakeNotifySocket {
public:
    explicit FakeNotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    }
    ~FakeNotifySocket() { close(fd_); }
    // The next message, or "" when none came within `patience`.
    std::string next(std::chrono::milliseconds patience) {
        timeval timeout{static_cast<time_t>(patience.count() / 1000),
                        static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceNotify, ReadyThenWatchdogWhileFramesFlowAndSilenceWhenTheCameraStalls) {
    using namespace std::chrono_literals;
    WorkDir dir;
    dir.add_reference_model();
    FakeNotifySocket notify(dir.file("notify.sock"));
    auto environment = base_environment(dir);
    environment["NOTIFY_SOCKET"] = dir.file("notify.sock");
    environment["WATCHDOG_USEC"] = "1000000";                // pings at most every 0.5 s
    environment["VISICAM_SIM_CAMERAS"] = "scene:stall=150";  // about 5 s of frames
    ProgramRun app("app_visicam", dir, {}, environment);

    const std::string first = notify.next(kPatience);
    EXPECT_NE(first.find("READY=1"), std::string::npos) << first;
    EXPECT_NE(app.out().find("Main Loop Starts"), std::string::npos) << "ready only once the pipeline runs";
    int pings = 0;
    for (std::string message = notify.next(3s); !message.empty(); message = notify.next(3s)) {
        if (message == "WATCHDOG=1") ++pings;
    }
    // Frames flowed for a few seconds: several pings; then the stalled camera let 3 s pass without one.
    EXPECT_GE(pings, 2);
    app.type("\n");
    app.wait_exit(std::chrono::seconds(90));  // the stalled capture thread misses its join deadline
}

}  // namespace
}  // namespace app_test
