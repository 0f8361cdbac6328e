// Who may reach app_visicam's port and how much they may take, on the simulated board: the
// settings that refuse a start, the descriptor limit, logins, TLS and the SIGHUP reload.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

// A private port for each run, so that the programs of a test never meet.
int next_port() {
    static int port = 26000 + (getpid() % 2000) * 4;
    return ++port;
}

class StreamAccess : public ::testing::Test {
protected:
    void SetUp() override { dir.add_reference_model(); }
    // Starts app_visicam with `extra` settings and waits for its ready line.
    std::unique_ptr<ProgramRun> start(const std::map<std::string, std::string>& extra) {
        auto environment = base;
        for (const auto& [key, value] : extra) environment[key] = value;
        auto app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, environment);
        EXPECT_TRUE(app->wait_for_out("WebSocket ready: ws://<board_ip>:" + std::to_string(port))) << app->err();
        return app;
    }
    void stop(ProgramRun& app) {
        app.type("\n");
        EXPECT_EQ(app.wait_exit(), 0) << app.err();
    }

    WorkDir dir;
    const int port = next_port();
    std::map<std::string, std::string> base{{"TESSEL_SOCKET", dir.file("no-daemon.sock")},
                                            {"YOLOX_WS_PORT", std::to_string(port)}};
};

// ---- settings that refuse the start ----

struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* reason;  // after "Failed to start WebSocket server on port N: "
};

class RefusedStart : public StreamAccess, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedStart, EndsWithStatusOneAndSaysWhy) {
    auto environment = base;
    for (const auto& [key, value] : GetParam().environment) environment[key] = value;
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 1) << app.err();
    const std::string expected =
        "[ERROR] Failed to start WebSocket server on port " + std::to_string(port) + ": " + GetParam().reason + "\n";
    EXPECT_EQ(stream_test::occurrences(app.err(), expected), 1) << app.err();
    EXPECT_EQ(app.out().find("WebSocket ready"), std::string::npos);
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedStart,
    ::testing::Values(RefusalCase{"NoClients",
                                  {{"VISICAM_MAX_CLIENTS", "0"}},
                                  "VISICAM_MAX_CLIENTS: '0' is not a whole number from 1 to 65536"},
                      RefusalCase{"ClientsNotANumber",
                                  {{"VISICAM_MAX_CLIENTS", "many"}},
                                  "VISICAM_MAX_CLIENTS: 'many' is not a whole number from 1 to 65536"},
                      RefusalCase{"UnreadableLogins",
                                  {{"VISICAM_HTPASSWD", "/nonexistent/visicam-users"}},
                                  "/nonexistent/visicam-users: cannot be read"},
                      RefusalCase{"BindToAName",
                                  {{"VISICAM_BIND", "localhost"}},
                                  "VISICAM_BIND: 'localhost' is not an IPv4 or IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- out of descriptors ----

int open_descriptors(pid_t pid) {
    int n = 0;
    if (DIR* const fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(fds) != nullptr) ++n;
        closedir(fds);
    }
    return n - 2;  // "." and ".."
}

TEST_F(StreamAccess, RunningOutOfDescriptorsIsOneLineAndViewersAreServedOnceTheyAreBack) {
    auto app = start({{"VISICAM_MAX_CLIENTS", "500"}});
    ASSERT_FALSE(HasFailure());
    // Room for two more descriptors only: the third connection cannot be accepted.
    const std::string limit = std::to_string(open_descriptors(app->pid()) + 2);
    const std::string process = std::to_string(app->pid());
    ASSERT_EQ(std::system(("prlimit --pid " + process + " --nofile=" + limit + ":").c_str()), 0);
    {
        std::vector<std::unique_ptr<stream_test::RawConnection>> waiting;
        for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<stream_test::RawConnection>(port));
        // Many service cycles of failed accepts.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(stream_test::occurrences(app->err(), "accept: errno 24"), 1) << app->err();
    }
    ASSERT_EQ(std::system(("prlimit --pid " + process + " --nofile=4096:").c_str()), 0);
    EXPECT_TRUE(app->wait_for_err("[libwebsockets] accepting connections again\n")) << app->err();
    const json clients = json::parse(stream_client_report(port, 2.0, 1));
    EXPECT_FALSE(clients[1]["pictures"].empty()) << clients;
    stop(*app);
}

}  // namespace
}  // namespace app_test
