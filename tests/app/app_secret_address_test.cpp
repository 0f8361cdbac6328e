// app_visicam with a network camera address that carries secrets, on the simulated board with a
// real MQTT broker: the secrets appear in none of the program's outputs (console, log file,
// /api/stats, /metrics, MQTT), only the hidden form does. The camera's port is closed, so the
// program runs on grey frames and keeps retrying, as it would before a camera comes up. And an
// address that is not UTF-8 (a file name in Latin-1) still gives valid stats texts.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"
#include "tests/netcam/stream_server_process.h"

namespace app_test {
namespace {

using nlohmann::json;

// GET `path` on 127.0.0.1:`port`: {"status", "utf8" (whether the body is valid UTF-8), "body"}.
json get(int port, const std::string& path) {
    return json::parse(run_command(
        "/usr/bin/python3 -c 'import sys, json, urllib.request, urllib.error\n"
        "try:\n r = urllib.request.urlopen(sys.argv[1], timeout=10); status, body = r.status, r.read()\n"
        "except urllib.error.HTTPError as e: status, body = e.code, e.read()\n"
        "try: body.decode(); utf8 = True\n"
        "except UnicodeDecodeError: utf8 = False\n"
        "print(json.dumps({\"status\": status, \"utf8\": utf8, \"body\": body.decode(errors=\"replace\")}))' "
        "http://127.0.0.1:" +
        std::to_string(port) + path));
}

std::string with_port(std::string text, int port) {
    for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at))
        text.replace(at, 4, std::to_string(port));
    return text;
}

// The streaming application on the simulated board without an accelerator daemon, publishing to
// its own broker.
class AddressRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        port = netcam_test::closed_port();
        ASSERT_GT(port, 0);
        environment = {{"TESSEL_SOCKET", dir.file("none.sock")},
                       {"YOLOX_WS_PORT", std::to_string(port)},
                       {"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker.port())},
                       {"VISICAM_NAME", "gate"}};
    }

    void start(const std::string& address) {
        environment["USE_CAM_URL"] = address;
        app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, environment);
    }

    // ENTER, a clean end; then the log file.
    std::string stop_and_read_log() {
        app->type("\n");
        EXPECT_EQ(app->wait_exit(), 0) << app->err();
        return read_file(app_log(dir));
    }

    mqtt_test::Broker broker;
    WorkDir dir;
    int port = 0;
    std::map<std::string, std::string> environment;
    std::unique_ptr<ProgramRun> app;
};

struct SecretCase {
    const char* name;
    const char* address;  // PORT: the camera's (closed) port
    const char* shown;
    std::vector<std::string> secrets;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

const SecretCase kCases[] = {
    {"special_characters_in_the_password",
     "rtsp://admin:Pa#s w'o\"r<d>@127.0.0.1:PORT/stream2",
     "rtsp://***@127.0.0.1:PORT/stream2",
     {"Pa#s w'o\"r<d>", "Pa#s", "w'o\"r<d>"}},
    {"at_signs_in_the_password",
     "rtsp://admin:p@ss@w0rd-9@127.0.0.1:PORT/stream2",
     "rtsp://***@127.0.0.1:PORT/stream2",
     {"p@ss@w0rd-9", "w0rd-9"}},
    {"secrets_in_the_query",
     "http://cam:Cr3d-77@127.0.0.1:PORT/video.cgi?USER=viewer9&pwd=Qu3ry-S3cret&Token=T0k-abc",
     "http://***@127.0.0.1:PORT/video.cgi?USER=***&pwd=***&Token=***",
     {"Cr3d-77", "viewer9", "Qu3ry-S3cret", "T0k-abc"}},
};

class SecretAddress : public AddressRun, public testing::WithParamInterface<SecretCase> {};

TEST_P(SecretAddress, AppearsOnlyInItsHiddenFormInEveryOutput) {
    const SecretCase& c = GetParam();
    const int camera_port = netcam_test::closed_port();
    ASSERT_NE(camera_port, port);
    const std::string shown = with_port(c.shown, camera_port);
    mqtt_test::Subscriber watch(broker, {"#"});
    start(with_port(c.address, camera_port));

    ASSERT_TRUE(app->wait_for_out("] Network Camera: cannot connect: ")) << app->out() << app->err();
    ASSERT_TRUE(app->wait_for_out("[INFO] Saved 4915200 bytes")) << app->out() << app->err();
    ASSERT_TRUE(watch.wait_for("visicam/gate/available", "online")) << app->err();
    ASSERT_TRUE(wait_until([&] { return !watch.payloads("visicam/gate/detections").empty(); }));
    const json stats = get(port, "/api/stats");
    const json metrics = get(port, "/metrics");
    ASSERT_EQ(stats["status"], 200) << stats;
    ASSERT_EQ(metrics["status"], 200) << metrics;
    EXPECT_EQ(json::parse(stats["body"].get<std::string>())["camera"], "Network Camera " + shown);
    EXPECT_NE(metrics["body"].get<std::string>().find("camera=\"Network Camera " + shown + "\""), std::string::npos)
        << metrics["body"];
    const std::string log = stop_and_read_log();
    EXPECT_NE(app->out().find("Input : Network Camera " + shown + "\n"), std::string::npos) << app->out();
    EXPECT_NE(log.find("  Input : Network Camera " + shown + "\n"), std::string::npos) << log.substr(0, 2000);
    ASSERT_TRUE(watch.wait_for("visicam/gate/available", "offline"));

    std::map<std::string, std::string> outputs = {{"standard output", app->out()},
                                                  {"standard error", app->err()},
                                                  {"log file", log},
                                                  {"/api/stats", stats["body"]},
                                                  {"/metrics", metrics["body"]}};
    for (const mqtt_test::Message& message : watch.messages())
        outputs["MQTT " + message.topic] += message.topic + " " + message.payload + "\n";
    for (const auto& [output, text] : outputs)
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in the " << output;
}

INSTANTIATE_TEST_SUITE_P(AppSecrets, SecretAddress, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

// A file name that is not UTF-8: the program plays the file and keeps answering the stats paths
// with valid texts, U+FFFD standing for the stray byte.
TEST_F(AddressRun, AFileNameThatIsNotUtf8GivesValidStatsTexts) {
    const std::string made = dir.file("clip.avi");
    run_command(
        "gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,width=320,height=240,framerate=10/1 ! jpegenc ! "
        "avimux ! filesink location=" +
        made);
    ASSERT_TRUE(std::filesystem::exists(made)) << "gst-launch-1.0 could not write a video";
    const std::string latin1 = dir.file("Vid\xe9o.avi");
    std::filesystem::rename(made, latin1);
    start("file://" + latin1);

    ASSERT_TRUE(app->wait_for_out("] Network Camera: receiving ")) << app->out() << app->err();
    ASSERT_TRUE(app->wait_for_out("[INFO] Saved 4915200 bytes")) << app->out() << app->err();
    const std::string shown = "Network Camera file://" + dir.file("Vid\xef\xbf\xbdo.avi");
    for (int poll = 0; poll < 3; ++poll) {  // as the viewer polls
        const json stats = get(port, "/api/stats");
        ASSERT_EQ(stats["status"], 200) << stats;
        EXPECT_TRUE(stats["utf8"]);
        EXPECT_EQ(json::parse(stats["body"].get<std::string>())["camera"], shown);
        const json metrics = get(port, "/metrics");
        ASSERT_EQ(metrics["status"], 200) << metrics;
        EXPECT_TRUE(metrics["utf8"]);
        EXPECT_NE(metrics["body"].get<std::string>().find("camera=\"" + shown + "\""), std::string::npos);
    }
    EXPECT_FALSE(app->wait_exit(0ms)) << "the program ended: " << app->err();
    EXPECT_NE(app->out().find("Input : " + shown + "\n"), std::string::npos) << app->out();
    stop_and_read_log();
}

}  // namespace
}  // namespace app_test
