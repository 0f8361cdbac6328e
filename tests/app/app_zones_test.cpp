// Zones in app_visicam on the simulated board: a person of the scenario camera
// (tools/scenarios/zone_walk.json) walks through two zones while a real broker records what the
// program publishes. The zone counts go out with their frame, just before its detections text,
// so the broker's stream shows at which decode the person entered or left, and where it stood in
// the decodes before.
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// The yard: the lower part, people only, after 3 decodes. The porch: the top middle, anyone,
// after 1 s. The person passes the porch in a quarter of a second and stands in it for 1.5 s.
constexpr int kYardInertia = 3;
const std::string kZones =
    "zones:\n"
    "  yard:\n"
    "    coordinates: [[0, 250], [640, 250], [640, 480], [0, 480]]\n"
    "    objects: [person]\n"
    "    inertia: " +
    std::to_string(kYardInertia) +
    "\n"
    "  porch:\n"
    "    coordinates: [[270, 0], [450, 0], [450, 210], [270, 210]]\n"
    "    inertia: 1\n"
    "    loitering_time: 1\n";

struct Feet {
    int x, y;
    bool operator==(const Feet&) const = default;
};
// Where the person stands in the porch (the scenario's box centre (360, 120), 80 px high).
constexpr Feet kPorchSpot{360, 160};

bool in_yard(const Feet& f) {
    return f.y > 250;
}
bool in_porch(const Feet& f) {
    return f.x > 270 && f.x < 450 && f.y < 210;
}

// The person's feet (its box's bottom centre) in a detections text, if it was detected.
std::optional<Feet> person_feet(const std::string& text) {
    const json parsed = json::parse(text);
    for (const json& box : parsed.at("boxes")) {
        if (box.at("cls").get<int>() == 0)
            return Feet{box.at("x").get<int>(), box.at("y").get<int>() + box.at("h").get<int>() / 2};
    }
    return std::nullopt;
}

// One zone's count changes, each with the decodes around it: how many decodes in a row before it
// had the person in the zone, and where the person stood in the decode before and in the one that
// made the change (its text follows the count).
struct CountChange {
    std::string count;
    int run_before = 0;
    std::optional<Feet> before, after;
};

std::vector<CountChange> changes_of(const std::vector<mqtt_test::Message>& messages, const std::string& topic,
                                    bool (*inside)(const Feet&)) {
    std::vector<CountChange> changes;
    std::optional<Feet> last;
    int run = 0;
    bool waiting = false;  // a change waits for its frame's text
    for (const mqtt_test::Message& m : messages) {
        if (m.topic == topic) {
            changes.push_back({m.payload, run, last, std::nullopt});
            waiting = true;
        } else if (m.topic == "visicam/gate/detections") {
            last = person_feet(m.payload);
            run = last && inside(*last) ? run + 1 : 0;
            if (waiting) changes.back().after = last;
            waiting = false;
        }
    }
    return changes;
}

class AppZones : public testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        std::ofstream(dir.file("cam0.yaml")) << kZones;
        environment = {
            {"TESSEL_SOCKET", dir.file("none.sock")},
            {"YOLOX_WS_PORT", std::to_string(port)},
            {"VISICAM_SIM_CAMERAS", "scenario:" + std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/zone_walk.json"},
            {"VISICAM_CONFIG", dir.file("cam0.yaml")},
            {"VISICAM_EVENT_TIMEOUT", "0.5"},
            {"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker.port())},
            {"VISICAM_NAME", "gate"}};
    }
    // The events' texts received so far.
    std::vector<json> events(const mqtt_test::Subscriber& watch) const {
        std::vector<json> list;
        for (const std::string& text : watch.payloads("visicam/gate/events")) list.push_back(json::parse(text));
        return list;
    }

    mqtt_test::Broker broker;
    WorkDir dir;
    const int port = stream_test::free_port();
    std::map<std::string, std::string> environment;
};

TEST_F(AppZones, APersonWalkingThroughEntersAfterInertiaAndLoiteringAndLeaves) {
    mqtt_test::Subscriber watch(broker, {"visicam/gate/#", "homeassistant/sensor/visicam_gate/+/config"});
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("WebSocket ready")) << app.err();

    // One walk through both zones: its event ends having entered the yard, then the porch (the
    // pass through the porch before the yard was too short to count).
    const auto walked = [&] {
        for (const json& e : events(watch))
            if (e["type"] == "end" && e["after"]["entered_zones"] == Names{"yard", "porch"}) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(walked)) << app.err() << json(events(watch)).dump(1);
    // The statistics while the program runs.
    const std::string metrics = run_command("curl -s http://127.0.0.1:" + std::to_string(port) + "/metrics");
    const json stats = json::parse(run_command("curl -s http://127.0.0.1:" + std::to_string(port) + "/api/stats"));
    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    const std::vector<mqtt_test::Message> messages = watch.messages();

    // The yard: entered exactly at the third decode in a row inside it, left at the first outside.
    const std::vector<CountChange> yard = changes_of(messages, "visicam/gate/yard/person", in_yard);
    ASSERT_GE(yard.size(), 2u);
    for (std::size_t i = 0; i < yard.size(); ++i) {
        const CountChange& c = yard[i];
        ASSERT_TRUE(c.after.has_value()) << "change " << i << " came without its frame";
        if (c.count == "1") {
            EXPECT_EQ(c.run_before, kYardInertia - 1) << "change " << i;
            EXPECT_TRUE(in_yard(*c.after)) << "change " << i;
        } else {
            EXPECT_EQ(c.count, "0") << "change " << i;
            EXPECT_TRUE(!in_yard(*c.after)) << "change " << i;
            EXPECT_GE(c.run_before, kYardInertia) << "change " << i;
        }
    }
    EXPECT_EQ(yard.front().count, "1") << "a first count of 0 is never published for a label";
    // The porch: entered only while the person stands there (never while passing through),
    // after decodes inside that did not count.
    const std::vector<CountChange> porch = changes_of(messages, "visicam/gate/porch/person", in_porch);
    ASSERT_GE(porch.size(), 2u);
    for (std::size_t i = 0; i < porch.size(); ++i) {
        const CountChange& c = porch[i];
        ASSERT_TRUE(c.after.has_value()) << "change " << i;
        if (c.count != "1") continue;
        EXPECT_EQ(c.before, kPorchSpot) << "change " << i;
        EXPECT_EQ(c.after, kPorchSpot) << "change " << i;
        EXPECT_GE(c.run_before, 2) << "change " << i;
    }
    // Back to 0 once the person has gone, for the label and for all.
    for (const char* topic :
         {"visicam/gate/yard/person", "visicam/gate/yard/all", "visicam/gate/porch/person", "visicam/gate/porch/all"}) {
        const Names counts = watch.payloads(topic);
        ASSERT_FALSE(counts.empty()) << topic;
        EXPECT_EQ(counts.back(), "0") << topic;
    }
    EXPECT_FALSE(watch.payloads("homeassistant/sensor/visicam_gate/yard-person/config").empty());
    EXPECT_FALSE(watch.payloads("homeassistant/sensor/visicam_gate/porch-all/config").empty());

    // The events carry the zones: an update puts the person in the yard, its end has both.
    bool in_yard_update = false;
    for (const json& e : events(watch))
        in_yard_update = in_yard_update || (e["type"] == "update" && e["after"]["current_zones"] == Names{"yard"});
    EXPECT_TRUE(in_yard_update);

    EXPECT_NE(metrics.find("visicam_zone_objects{zone=\"yard\",label=\"person\"} "), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("visicam_zone_objects{zone=\"porch\",label=\"all\"} "), std::string::npos) << metrics;
    ASSERT_TRUE(stats.contains("zones")) << stats.dump();
    EXPECT_TRUE(stats["zones"]["yard"].contains("all"));
    EXPECT_TRUE(stats["zones"]["porch"].contains("person"));
}

}  // namespace
}  // namespace app_test
