#include "mqtt/mqtt_topics.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

const std::set<std::string, std::less<>> kOwnTopics = {"available", "detections", "stats", "events"};

// The device every entity of one camera belongs to.
nlohmann::json device_block(const std::string& name) {
    return {{"identifiers", {"visicam_" + name}},
            {"name", "visicam " + name},
            {"manufacturer", "visicam"},
            {"model", "visicam object detection"}};
}

// The camera's name and the labels come from outside: bytes that are not UTF-8 become U+FFFD
// instead of an exception on the publisher's thread.
std::string dump(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string label_topic_name(std::string_view label) {
    if (label.empty()) return "label";
    std::string name;
    name.reserve(label.size());
    for (const char c : label) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool kept =
            (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-';
        name += kept ? lower : '_';
    }
    return name;
}

std::vector<std::string> label_topic_names(const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> taken(kOwnTopics);
    names.reserve(labels.size());
    for (std::size_t id = 0; id < labels.size(); ++id) {
        std::string name = label_topic_name(labels[id]);
        if (taken.contains(name)) name += "_" + std::to_string(id);
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

MqttTopics::MqttTopics(std::string camera_name) : name(std::move(camera_name)), base("visicam/" + name + "/") {}

std::string MqttTopics::available() const {
    return base + "available";
}
std::string MqttTopics::detections() const {
    return base + "detections";
}
std::string MqttTopics::stats() const {
    return base + "stats";
}
std::string MqttTopics::count(std::string_view label_topic) const {
    return base + std::string(label_topic);
}

std::string MqttTopics::events() const {
    return base + "events";
}
std::string MqttTopics::snapshot(std::string_view label_topic) const {
    return base + std::string(label_topic) + "/snapshot";
}

MqttMessage MqttTopics::availability(std::string_view state) const {
    return {available(), std::string(state), true};
}

MqttMessage MqttTopics::count_sensor_config(std::string_view label, std::string_view label_topic) const {
    const std::string id = "visicam_" + name + "_" + std::string(label_topic);
    const nlohmann::json config = {
        {"name", std::string(label)},
        {"unique_id", id},
        {"object_id", id},
        {"state_topic", count(label_topic)},
        {"availability_topic", available()},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"state_class", "measurement"},
        {"icon", "mdi:counter"},
        {"device", device_block(name)},
    };
    return {"homeassistant/sensor/visicam_" + name + "/" + std::string(label_topic) + "/config", dump(config), true};
}

MqttMessage MqttTopics::snapshot_camera_config(std::string_view label, std::string_view label_topic) const {
    const std::string id = "visicam_" + name + "_" + std::string(label_topic) + "_snapshot";
    const nlohmann::json config = {
        {"name", std::string(label) + " snapshot"},
        {"unique_id", id},
        {"object_id", id},
        {"topic", snapshot(label_topic)},
        {"availability_topic", available()},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"device", device_block(name)},
    };
    return {"homeassistant/camera/visicam_" + name + "/" + std::string(label_topic) + "_snapshot/config", dump(config),
            true};
}

MqttMessage MqttTopics::online_sensor_config() const {
    // Its state is the availability itself, so it carries no availability topic: when the
    // program is gone it shows "off" rather than "unavailable".
    const nlohmann::json config = {
        {"name", "online"},
        {"unique_id", "visicam_" + name + "_online"},
        {"object_id", "visicam_" + name + "_online"},
        {"state_topic", available()},
        {"payload_on", kOnline},
        {"payload_off", kOffline},
        {"device_class", "connectivity"},
        {"entity_category", "diagnostic"},
        {"device", device_block(name)},
    };
    return {"homeassistant/binary_sensor/visicam_" + name + "/online/config", dump(config), true};
}
