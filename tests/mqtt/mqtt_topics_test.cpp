// Topic names, discovery configs, per-label count changes and the drop-oldest queue.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mqtt/drop_oldest_queue.h"
#include "mqtt/label_counts.h"
#include "mqtt/mqtt_topics.h"

namespace {

using Changes = std::vector<LabelCountState::Change>;

detection box_of(int class_id, float prob) {
    return {{320, 320, 10, 10}, class_id, prob};
}

TEST(MqttTopics, LabelTopicNamesAreSafeAndDistinct) {
    const std::vector<std::string> labels = {"person", "traffic light", "Hair Drier", "a/b+c#",
                                             "",       "stats",         "person",     "traffic_light"};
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
    EXPECT_TRUE(online.retained);
}

TEST(MqttTopics, CountSensorConfigFollowsTheDiscoverySchema) {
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
    EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"visicam_door"}));
    EXPECT_TRUE(json["device"]["name"].is_string());
}

TEST(MqttTopics, OnlineSensorFollowsTheAvailabilityTopic) {
    const MqttMessage config = MqttTopics("door").online_sensor_config();
    EXPECT_EQ(config.topic, "homeassistant/binary_sensor/visicam_door/online/config");
    EXPECT_TRUE(config.retained);
    const nlohmann::json json = nlohmann::json::parse(config.payload);
    EXPECT_EQ(json["unique_id"], "visicam_door_online");
    EXPECT_EQ(json["state_topic"], "visicam/door/available");
    EXPECT_EQ(json["payload_on"], "online");
    EXPECT_EQ(json["payload_off"], "offline");
    EXPECT_EQ(json["device_class"], "connectivity");
    EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"visicam_door"}));
}

// The camera's name comes from the environment: a byte that is not UTF-8 in it (or in a label)
// gives U+FFFD in the discovery configs, never an exception on the publisher's thread.
TEST(MqttTopics, DiscoveryConfigsTakeNamesThatAreNotUtf8) {
    const MqttTopics topics("d\xf6r");
    std::string sensor, online;
    ASSERT_NO_THROW(sensor = topics.count_sensor_config("caf\xe9", "caf_").payload);
    ASSERT_NO_THROW(online = topics.online_sensor_config().payload);
    EXPECT_EQ(nlohmann::json::parse(sensor)["name"], "caf\xef\xbf\xbd");
    EXPECT_EQ(nlohmann::json::parse(online)["unique_id"], "visicam_d\xef\xbf\xbdr_online");
}

TEST(LabelCounts, CountOnlyLiveBoxesOfKnownClasses) {
    const std::vector<detection> boxes = {box_of(0, 0.9f), box_of(0, 0.6f), box_of(2, 0.7f), box_of(0, 0.0f),
                                          box_of(1, -1.f), box_of(3, 0.9f), box_of(-1, 0.9f)};
    EXPECT_EQ(count_labels(boxes, 3), (std::vector<std::uint32_t>{2, 0, 1}));
    EXPECT_EQ(count_labels({}, 2), (std::vector<std::uint32_t>{0, 0}));
}

TEST(LabelCounts, OnlyChangesAreToldAndLeavingCountsZero) {
    LabelCountState state(3);
    const std::vector<std::uint32_t> none = {0, 0, 0};
    EXPECT_EQ(state.update(none), Changes{});
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{2, 0, 1}), (Changes{{0, 2, true}, {2, 1, true}}));
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{2, 0, 1}), Changes{});
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{1, 0, 1}), (Changes{{0, 1, false}}));
    EXPECT_EQ(state.update(none), (Changes{{0, 0, false}, {2, 0, false}}));
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{0, 4}), (Changes{{1, 4, true}}));  // short list: rest 0
    EXPECT_EQ(state.update(std::vector<std::uint32_t>{3, 4, 0}), (Changes{{0, 3, false}}));
    EXPECT_EQ(state.seen(), (Changes{{0, 3, false}, {1, 4, false}, {2, 0, false}}));
}

TEST(DropOldestQueue, DropsTheOldestWhenFull) {
    DropOldestQueue<int> queue(3);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(queue.push(i).has_value());
    EXPECT_EQ(queue.push(4), std::optional<int>(1));
    EXPECT_EQ(queue.push(5), std::optional<int>(2));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.take_all(), (std::deque<int>{3, 4, 5}));
    EXPECT_TRUE(queue.empty());
    DropOldestQueue<int> tiny(0);
    EXPECT_EQ(tiny.capacity(), 1u);
    tiny.push(1);
    EXPECT_EQ(tiny.push(2), std::optional<int>(1));
}

}  // namespace
