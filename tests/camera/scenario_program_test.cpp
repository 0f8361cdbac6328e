// The streaming application on a scenario camera: it detects the objects where the scenario's
// truth says they can be seen whole, and nothing of those that are partly out of view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/app/scene_truth.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

TEST(ScenarioProgram, TheAppDetectsWhatTheTruthOfTheDeliveredFramesShows) {
    WorkDir dir;
    dir.add_reference_model();
    const int port = stream_test::free_port();
    const std::string truth = dir.file("truth.jsonl");
    ProgramRun app(
        "app_visicam", dir, {},
        {{"TESSEL_SOCKET", dir.file("tessel.sock")},  // no daemon: the app runs on its own
         {"YOLOX_WS_PORT", std::to_string(port)},
         {"VISICAM_SIM_CAMERAS", "scenario:" + std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/enter_leave.json"},
         {"VISICAM_SIM_SCENE_TRUTH", truth}});
    ASSERT_TRUE(app.wait_for_out("WebSocket ready: ws://<board_ip>:" + std::to_string(port))) << app.err();

    const nlohmann::json clients = nlohmann::json::parse(stream_client_report(port, 3.0, 1));
    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    const nlohmann::json& texts = clients.at(0).at("texts");
    ASSERT_GE(texts.size(), 10u) << clients;

    const std::set<ObjectSet> frames = wholly_visible_frames(truth);
    size_t with_boxes = 0;
    for (const auto& text : texts) {
        const ObjectSet seen = boxes_of(text.get<std::string>());
        with_boxes += !seen.empty();
        EXPECT_EQ(frames.count(seen), 1u) << text;
    }
    EXPECT_GT(with_boxes, 0u);
}

}  // namespace
}  // namespace app_test
