// Topic names and Home Assistant discovery messages of one camera.
//
//   visicam/<name>/available   "online" / "offline", retained (also the connection's last will)
//   visicam/<name>/detections  the detections JSON text of every decoded frame
//   visicam/<name>/<label>     the count of that label in view, retained
//   visicam/<name>/stats       the statistics document
//   visicam/<name>/events      one event change (new / update / end) per message
//   visicam/<name>/<label>/snapshot  the best snapshot (JPEG) of the newest event of the label, retained
//   homeassistant/sensor/visicam_<name>/<label>/config       one count sensor per label, retained
//   homeassistant/binary_sensor/visicam_<name>/online/config the program's connectivity, retained
//   homeassistant/camera/visicam_<name>/<label>_snapshot/config  one camera per label's snapshot, retained
//
// <label> is the label's topic form (label_topic_names). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// A label as a topic level and discovery id: lower case, every character other than a-z, 0-9,
// '_' and '-' replaced by '_' ("traffic light" -> "traffic_light"); an empty label gives "label".
std::string label_topic_name(std::string_view label);

// label_topic_name of every label, made distinct: a name already taken, or one of the camera's
// own topics (available, detections, stats, events), gets "_<class id>" appended.
std::vector<std::string> label_topic_names(const std::vector<std::string>& labels);

class MqttTopics {
public:
    // `name`: a camera name as MqttSettings accepts it.
    explicit MqttTopics(std::string name);

    std::string available() const;
    std::string detections() const;
    std::string stats() const;
    std::string count(std::string_view label_topic) const;
    std::string events() const;
    std::string snapshot(std::string_view label_topic) const;

    // The retained availability message ("online" or "offline").
    MqttMessage availability(std::string_view state) const;
    // Discovery config of the count sensor of `label` (shown name) published at `label_topic`.
    MqttMessage count_sensor_config(std::string_view label, std::string_view label_topic) const;
    // Discovery config of the camera entity that shows the snapshot topic of `label`.
    MqttMessage snapshot_camera_config(std::string_view label, std::string_view label_topic) const;
    // Discovery config of the connectivity binary sensor that follows the availability topic.
    MqttMessage online_sensor_config() const;

private:
    std::string name;
    std::string base;  // "visicam/<name>/"
};
