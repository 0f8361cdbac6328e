// app_visicam publishing to a real broker: availability online then offline (clean stop, and the
// last will after SIGKILL), per-label counts equal to the scene's objects, and detections texts in
// the json protocol's format.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"
#include "postproc/output_decode.h"
#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"
#include "tests/stream/stream_test_support.h"

namespace mqtt_test {
namespace {

class AppMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        environment = {{"TESSEL_SOCKET", dir.file("none.sock")},
                       {"YOLOX_WS_PORT", std::to_string(stream_test::free_port())},
                       {"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker.port())},
                       {"VISICAM_NAME", "yard"}};
    }
    Broker broker;
    app_test::WorkDir dir;
    std::map<std::string, std::string> environment;
};

TEST_F(AppMqtt, PublishesAvailabilityCountsAndDetections) {
    Subscriber watch(broker, {"visicam/yard/#"});
    app_test::ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(watch.wait_for("visicam/yard/available", "online")) << app.err();
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();

    // Every scene frame shows one object of each of its classes.
    for (const auto& object : sim::scene::objects(0)) {
        const std::string topic = "visicam/yard/" + label_file_map[object.class_id];
        EXPECT_TRUE(watch.wait_for(topic, "1")) << topic;
    }
    // Detections texts, as the json protocol carries them, with the scene's boxes.
    std::vector<std::string> texts;
    for (int i = 0; i < 100 && texts.size() < 5; ++i) {
        usleep(100'000);
        texts = watch.payloads("visicam/yard/detections");
    }
    ASSERT_GE(texts.size(), 5u);
    for (const std::string& text : texts) {
        const nlohmann::json result = nlohmann::json::parse(text);
        EXPECT_EQ(result["model"], "yolox");
        EXPECT_EQ(result["boxes"].size(), sim::scene::objects(0).size()) << text;
    }

    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    EXPECT_TRUE(watch.wait_for("visicam/yard/available", "offline"));
}

TEST_F(AppMqtt, AKilledApplicationGoesOfflineThroughItsLastWill) {
    Subscriber watch(broker, {"visicam/yard/available"});
    app_test::ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(watch.wait_for("visicam/yard/available", "online")) << app.err();
    app.signal(SIGKILL);
    app.wait_exit();
    // The broker notices the dead connection after the keep-alive (1.5 x 15 s) at the latest.
    EXPECT_TRUE(watch.wait_for("visicam/yard/available", "offline", std::chrono::seconds(60)));
}

}  // namespace
}  // namespace mqtt_test
