/*
 * Builds topic strings and the messages that announce a camera's entities to Home Assistant, as
 * values for the caller to publish. A camera's topics share one base; label counts sit directly
 * under it beside the fixed topics, zone counts and snapshots one level deeper. label_topic_names
 * therefore settles clashes once for the whole label list, and its results are what the MqttTopics
 * methods take as label_topic. The discovery configs get their state topics from the same methods
 * that name the published topics, so the two stay in step.
 */
#include "mqtt/mqtt_topics.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

const std::set<std::string, std::less<>> kOwnTopics = {"available", "detections", "stats", "events"};
// Not label topics either: a zone's total is published beside its labels.
const std::set<std::string, std::less<>> kNotLabelTopics = {"available", "detections", "stats", "events", "all"};

// The device every entity of one camera belongs to.
nlohmann::json device_block(const std::string& name) {
    // The identifiers are the same in each config of a camera, which is how Home Assistant groups
    // its entities under one device.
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
        // Other characters become underscores, byte by byte: Traffic Light gives traffic_light,
        // and a letter of two UTF-8 bytes gives two underscores. This also removes '/', '+' and
        // '#', which are special in MQTT topics.
        const bool kept =
            (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '-';
        name += kept ? lower : '_';
    }
    return name;
}

std::vector<std::string> label_topic_names(const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    // Starting from the reserved names moves a label such as Stats, at id 3, to stats_3 instead of
    // onto the statistics topic.
    std::set<std::string, std::less<>> taken(kNotLabelTopics);
    names.reserve(labels.size());
    for (std::size_t id = 0; id < labels.size(); ++id) {
        std::string name = label_topic_name(labels[id]);
        // The first label keeps the plain name and a later clashing one gets its id, so the names
        // depend on the order of the list.
        if (taken.contains(name)) name += "_" + std::to_string(id);
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

bool zone_name_clashes(std::string_view zone, std::span<const std::string> labels) {
    if (kNotLabelTopics.contains(zone)) return true;
    // Zone sensors are identified as zone-level, so zone red with level car would get the same id
    // as a label red-car.
    const std::string sensor_prefix = std::string(zone) + "-";
    for (const std::string& name : label_topic_names({labels.begin(), labels.end()})) {
        if (name == zone || name.starts_with(sensor_prefix)) return true;
    }
    return false;
}

// base reads the member name, not the moved-from parameter, so name has to be declared before
// base.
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

std::string MqttTopics::zone_count(std::string_view zone, std::string_view level) const {
    return base + std::string(zone) + "/" + std::string(level);
}

MqttMessage MqttTopics::availability(std::string_view state) const {
    // Retained, so a subscriber that arrives later still learns the current state.
    return {available(), std::string(state), true};
}

MqttMessage MqttTopics::count_sensor_config(std::string_view label, std::string_view label_topic) const {
    return count_sensor(std::string(label_topic), std::string(label), count(label_topic));
}

MqttMessage MqttTopics::count_sensor(const std::string& object, const std::string& shown,
                                     const std::string& state_topic) const {
    // For camera cam0 and object person the id is visicam_cam0_person, and the config goes to
    // homeassistant/sensor/visicam_cam0/person/config. Home Assistant knows an entity by its
    // unique_id, so a change of this format makes existing entities appear as new ones.
    const std::string id = "visicam_" + name + "_" + object;
    const nlohmann::json config = {
        {"name", shown},
        {"unique_id", id},
        {"object_id", id},
        {"state_topic", state_topic},
        {"availability_topic", available()},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"state_class", "measurement"},
        {"icon", "mdi:counter"},
        {"device", device_block(name)},
    };
    return {"homeassistant/sensor/visicam_" + name + "/" + object + "/config", dump(config), true};
}

MqttMessage MqttTopics::snapshot_camera_config(std::string_view label, std::string_view label_topic) const {
    // The suffix keeps this id apart from that of the label's count sensor, which is built from
    // the same label_topic.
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

MqttMessage MqttTopics::zone_count_sensor_config(std::string_view zone, std::string_view label,
                                                 std::string_view level) const {
    // The hyphen must stay the one zone_name_clashes puts in its prefix, or that check no longer
    // matches the ids made here.
    return count_sensor(std::string(zone) + "-" + std::string(level), std::string(zone) + " " + std::string(label),
                        zone_count(zone, level));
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
