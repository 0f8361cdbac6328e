// Topic names, discovery configs, per-label count changes and the drop-oldest queue.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mqtt/drop_oldest_queue.h"
#include "mqtt/label_counts.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/zone_counts.h"

namespace {

using Changes = std::vector<LabelCountState::Change>;

// The box geometry is the same for each detection, so the counting test can vary only class and
// probability, the two values its expectations depend on.
detection box_of(int class_id, float prob) {
    return {{320, 320, 10, 10}, class_id, prob};
}

TEST(MqttTopics, LabelTopicNamesAreSafeAndDistinct) {
    // Slash, plus and hash separate levels or act as wildcards in MQTT topics, so a label holding
    // them can't be used as a topic level unchanged. Each becomes an underscore, as a space does,
    // and capitals become lower case.
    const std::vector<std::string> labels = {"person", "traffic light", "Hair Drier", "a/b+c#",
                                             "",       "stats",         "person",     "traffic_light"};
    // A name that is already taken gets its position in the list as a suffix. The second "person"
    // sits at index 6 and becomes "person_6"; "traffic_light" at index 7 collides with the
    // converted "traffic light" at index 1. "stats" gets "_5" although no other label has that
    // name, because the camera publishes its own stats topic on that level.
    EXPECT_EQ(label_topic_names(labels), (std::vector<std::string>{"person", "traffic_light", "hair_drier", "a_b_c_",
                                                                   "label", "stats_5", "person_6", "traffic_light_7"}));
}

TEST(MqttTopics, TopicsLiveUnderTheCameraName) {
    const MqttTopics topics("cam2");
    EXPECT_EQ(topics.available(), "visicam/cam2/available");
    EXPECT_EQ(topics.detections(), "visicam/cam2/detections");
    EXPECT_EQ(topics.stats(), "visicam/cam2/stats");
    EXPECT_EQ(topics.count("traffic_light"), "visicam/cam2/traffic_light");
    const MqttMessage online = topics.availability(kOnline);
    EXPECT_EQ(online.topic, "visicam/cam2/available");
    EXPECT_EQ(online.payload, "online");
    // The broker hands a retained message to clients that subscribe later, so they learn the state
    // without waiting for the next change.
    EXPECT_TRUE(online.retained);
}

TEST(MqttTopics, CountSensorConfigFollowsTheDiscoverySchema) {
    // Both forms of the label are passed: the readable one ends up as the sensor's name, the
    // converted one in the topics and the unique id.
    const MqttMessage config = MqttTopics("door").count_sensor_config("traffic light", "traffic_light");
    EXPECT_EQ(config.topic, "homeassistant/sensor/visicam_door/traffic_light/config");
    EXPECT_TRUE(config.retained);
    const nlohmann::json json = nlohmann::json::parse(config.payload);
    EXPECT_EQ(json["name"], "traffic light");
    EXPECT_EQ(json["unique_id"], "visicam_door_traffic_light");
    EXPECT_EQ(json["state_topic"], "visicam/door/traffic_light");
    EXPECT_EQ(json["availability_topic"], "visicam/door/available");
    EXPECT_EQ(json["payload_available"], "online");
    EXPECT_EQ(json["payload_not_available"], "offline");
    // The online sensor and the zone sensors carry this same identifier, which is how Home
    // Assistant groups them under one device.
    EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"visicam_door"}));
    EXPECT_TRUE(json["device"]["name"].is_string());
}

TEST(MqttTopics, OnlineSensorFollowsTheAvailabilityTopic) {
    const MqttMessage config = MqttTopics("door").online_sensor_config();
    EXPECT_EQ(config.topic, "homeassistant/binary_sensor/visicam_door/online/config");
    EXPECT_TRUE(config.retained);
    const nlohmann::json json = nlohmann::json::parse(config.payload);
    EXPECT_EQ(json["unique_id"], "visicam_door_online");
    // The binary sensor has no topic of its own: it reads the one that the count sensors use for
    // availability, so payload_on and payload_off must match the payloads published there.
    EXPECT_EQ(json["state_topic"], "visicam/door/available");
    EXPECT_EQ(json["payload_on"], "online");
    EXPECT_EQ(json["payload_off"], "offline");
    EXPECT_EQ(json["device_class"], "connectivity");
    EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"visicam_door"}));
}

// The camera's name comes from the environment: a byte that is not UTF-8 in it (or in a label)
// gives U+FFFD in the discovery configs, never an exception on the publisher's thread.
TEST(MqttTopics, DiscoveryConfigsTakeNamesThatAreNotUtf8) {
    // The byte f6 opens no valid UTF-8 sequence here. nlohmann's dump throws on such input by
    // default, so building the payload needs a different error handling to get past the
    // ASSERT_NO_THROW checks below.
    const MqttTopics topics("d\xf6r");
    std::string sensor, online;
    ASSERT_NO_THROW(sensor = topics.count_sensor_config("caf\xe9", "caf_").payload);
    ASSERT_NO_THROW(online = topics.online_sensor_config().payload);
    // One bad byte becomes the three bytes ef bf bd, the UTF-8 form of the replacement character;
    // the letters around it stay.
    EXPECT_EQ(nlohmann::json::parse(sensor)["name"], "caf\xef\xbf\xbd");
    EXPECT_EQ(nlohmann::json::parse(online)["unique_id"], "visicam_d\xef\xbf\xbdr_online");
}

TEST(MqttTopics, ZoneCountsHaveTopicsAndSensorsOfTheirOwn) {
    const MqttTopics topics("door");
    // Zone counts sit one level below the label counts: camera, zone, then label or total.
    EXPECT_EQ(topics.zone_count("driveway", "traffic_light"), "visicam/door/driveway/traffic_light");
    EXPECT_EQ(topics.zone_count("driveway", kZoneAll), "visicam/door/driveway/all");
    const MqttMessage config = topics.zone_count_sensor_config("driveway", "traffic light", "traffic_light");
    // Discovery topics have a single level for the object id, so zone and label are joined with a
    // hyphen here, unlike the slash in the state topic.
    EXPECT_EQ(config.topic, "homeassistant/sensor/visicam_door/driveway-traffic_light/config");
    EXPECT_TRUE(config.retained);
    const nlohmann::json json = nlohmann::json::parse(config.payload);
    EXPECT_EQ(json["name"], "driveway traffic light");
    EXPECT_EQ(json["unique_id"], "visicam_door_driveway-traffic_light");
    EXPECT_EQ(json["state_topic"], "visicam/door/driveway/traffic_light");
    EXPECT_EQ(json["availability_topic"], "visicam/door/available");
    EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"visicam_door"}));
    // A label called "all" keeps its count off the level of a zone's total.
    EXPECT_EQ(label_topic_names({"all", "car"}), (std::vector<std::string>{"all_0", "car"}));
}

// One row of the zone name table. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct ZoneNameCase {
    const char* name;
    // Labels as the model gives them, not yet converted to topic names; the check has to do the
    // conversion itself.
    std::vector<std::string> labels;
    const char* zone;
    bool clashes;
};

class ZoneNames : public testing::TestWithParam<ZoneNameCase> {};

TEST_P(ZoneNames, ClashWithTheCamerasTopicsIsFound) {
    EXPECT_EQ(zone_name_clashes(GetParam().zone, GetParam().labels), GetParam().clashes);
}

// A zone clashes when its name equals a topic level the camera uses, including converted and
// renamed labels: the second "person" is at index 1, hence "person_1". The hyphen case is about
// sensor ids. Zone "drive" builds ids starting with "drive-", and the label "drive-way" already
// has that form, so it counts as a clash even with no label "way". "drive_way" and "driveway2"
// lack the hyphen after "drive" and pass.
INSTANTIATE_TEST_SUITE_P(Names, ZoneNames,
                         testing::Values(ZoneNameCase{"FreeName", {"person", "car"}, "driveway", false},
                                         ZoneNameCase{"OwnTopic", {"person"}, "events", true},
                                         ZoneNameCase{"ZoneTotal", {"person"}, "all", true},
                                         ZoneNameCase{"LabelTopicForm", {"traffic light"}, "traffic_light", true},
                                         ZoneNameCase{"UpperCaseLabel", {"Hair Drier"}, "hair_drier", true},
                                         ZoneNameCase{"RenamedDuplicateLabel", {"person", "person"}, "person_1", true},
                                         ZoneNameCase{"SensorIdOfALabel", {"drive-way"}, "drive", true},
                                         ZoneNameCase{
                                             "LabelSharingAPrefixOnly", {"drive_way", "driveway2"}, "drive", false}),
                         [](const testing::TestParamInfo<ZoneNameCase>& info) { return std::string(info.param.name); });

// Messages as "topic payload", discovery configs as "topic config" (or "cleared").
std::vector<std::string> told(const std::vector<MqttMessage>& messages) {
    std::vector<std::string> out;
    for (const MqttMessage& m : messages) {
        // Checked here so that each message passing through the helper is covered without a line
        // in every test.
        EXPECT_TRUE(m.retained) << m.topic;
        const bool config = m.topic.starts_with("homeassistant/");
        // The empty payload is tested first, so a removed discovery config reads "cleared" and not
        // "config". In MQTT an empty retained message deletes the one the broker holds for that
        // topic.
        out.push_back(m.topic + " " + (m.payload.empty() ? "cleared" : config ? "config" : m.payload));
    }
    return out;
}

TEST(ZoneCounts, ChangesAreToldSensorsFirstAndRemovedZonesCleared) {
    using zones::ZoneCount;
    using Told = std::vector<std::string>;
    // The lists hold readable labels and their topic names in the same order; a class id is an
    // index into them, so class 2 is "car".
    ZoneCountState state(MqttTopics("door"), {"person", "bicycle", "car"}, {"person", "bicycle", "car"});
    // A zone seen for the first time is announced even with a count of 0, and the config precedes
    // the value.
    EXPECT_EQ(told(state.update({ZoneCount{"driveway", 0, {}}})),
              (Told{"homeassistant/sensor/visicam_door/driveway-all/config config", "visicam/door/driveway/all 0"}));
    EXPECT_EQ(told(state.update({ZoneCount{"driveway", 0, {}}})), Told{});
    // The total is taken from the zone's own number: the class counts here add up to 2, yet 1 is
    // published. The total's sensor already exists, so only its value goes out, while "car" is new
    // and gets its config first.
    EXPECT_EQ(told(state.update({ZoneCount{"driveway", 1, {{2, 1}, {7, 1}}}})),
              (Told{"visicam/door/driveway/all 1", "homeassistant/sensor/visicam_door/driveway-car/config config",
                    "visicam/door/driveway/car 1"}))
        << "class 7 is no label and skipped";
    // A class falling to 0 is told as a value and keeps its sensor.
    EXPECT_EQ(told(state.update({ZoneCount{"driveway", 0, {{2, 0}}}, ZoneCount{"path", 0, {}}})),
              (Told{"visicam/door/driveway/all 0", "visicam/door/driveway/car 0",
                    "homeassistant/sensor/visicam_door/path-all/config config", "visicam/door/path/all 0"}));
    // Announcing repeats configs and current values for everything known, including "car" at 0.
    // "person" and "bicycle" were not counted in a zone, so they have no sensor.
    EXPECT_EQ(told(state.announce()),
              (Told{"homeassistant/sensor/visicam_door/driveway-all/config config", "visicam/door/driveway/all 0",
                    "homeassistant/sensor/visicam_door/driveway-car/config config", "visicam/door/driveway/car 0",
                    "homeassistant/sensor/visicam_door/path-all/config config", "visicam/door/path/all 0"}));
    // A zone absent from the update counts as removed. For each of its sensors the value is
    // cleared before the config; "path" is unchanged and yields nothing.
    EXPECT_EQ(
        told(state.update({ZoneCount{"path", 0, {}}})),
        (Told{"visicam/door/driveway/all cleared", "homeassistant/sensor/visicam_door/driveway-all/config cleared",
              "visicam/door/driveway/car cleared", "homeassistant/sensor/visicam_door/driveway-car/config cleared"}));
    EXPECT_EQ(told(state.announce()),
              (Told{"homeassistant/sensor/visicam_door/path-all/config config", "visicam/door/path/all 0"}));
}

TEST(LabelCounts, CountOnlyLiveBoxesOfKnownClasses) {
    // Two boxes of class 0 and one of class 2 count. Probabilities of 0 and below mark boxes as
    // dead, and classes 3 and -1 lie outside the three known ones.
    const std::vector<detection> boxes = {box_of(0, 0.9f), box_of(0, 0.6f), box_of(2, 0.7f), box_of(0, 0.0f),
                                          box_of(1, -1.f), box_of(3, 0.9f), box_of(-1, 0.9f)};
    EXPECT_EQ(count_labels(boxes, 3), (std::vector<std::uint32_t>{2, 0, 1}));
    EXPECT_EQ(count_labels({}, 2), (std::vector<std::uint32_t>{0, 0}));
}

TEST(LabelCounts, OnlyChangesAreToldAndLeavingCountsZero) {
    LabelCountState state(3);
    const std::vector<std::uint32_t> none = {0, 0, 0};
    EXPECT_EQ(state.update(none), Changes{});
    // A change holds class, new count and whether the class shows up for the first time. Class 1
    // stays at 0 and isn't listed.
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{2, 0, 1}), (Changes{{0, 2, true}, {2, 1, true}}));
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{2, 0, 1}), Changes{});
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{1, 0, 1}), (Changes{{0, 1, false}}));
    EXPECT_EQ(state.update(none), (Changes{{0, 0, false}, {2, 0, false}}));
    // Class 2 is missing from the list and was already 0, so filling in 0 gives no change; class 1
    // appears for the first time.
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{0, 4}), (Changes{{1, 4, true}}));  // short list: rest 0
    // Class 0 had dropped to 0 but was seen before, so its flag stays false on return.
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{3, 4, 0}), (Changes{{0, 3, false}}));
    EXPECT_EQ(state.seen(), (Changes{{0, 3, false}, {1, 4, false}, {2, 0, false}}));
}

TEST(DropOldestQueue, DropsTheOldestWhenFull) {
    DropOldestQueue<int> queue(3);
    // push returns the element it had to discard, or nothing while there is room.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(queue.push(i).has_value());
    EXPECT_EQ(queue.push(4), std::optional<int>(1));
    EXPECT_EQ(queue.push(5), std::optional<int>(2));
    EXPECT_EQ(queue.size(), 3u);
    // Elements come out oldest first, and taking them empties the queue.
    EXPECT_EQ(queue.take_all(), (std::deque<int>{3, 4, 5}));
    EXPECT_TRUE(queue.empty());
    // A capacity of 0 is raised to 1, so the newest element can be kept.
    DropOldestQueue<int> tiny(0);
    EXPECT_EQ(tiny.capacity(), 1u);
    tiny.push(1);
    EXPECT_EQ(tiny.push(2), std::optional<int>(1));
}

}  // namespace
