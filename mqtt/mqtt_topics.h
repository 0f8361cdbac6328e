// Topic names and Home Assistant discovery messages of one camera.
//
//   visicam/<name>/available   "online" / "offline", retained (also the connection's last will)
//   visicam/<name>/detections  the detections JSON text of every decoded frame
//   visicam/<name>/<label>     the count of that label in view, retained
//   visicam/<name>/stats       the statistics document
//   visicam/<name>/events      one event change (new / update / end) per message
//   visicam/<name>/<label>/snapshot  the best snapshot (JPEG) of the newest event of the label, retained
//   visicam/<name>/<zone>/<label>    the count of that label in the zone, retained
//   visicam/<name>/<zone>/all        the count of all objects in the zone, retained
//   homeassistant/sensor/visicam_<name>/<label>/config       one count sensor per label, retained
//   homeassistant/binary_sensor/visicam_<name>/online/config the program's connectivity, retained
//   homeassistant/camera/visicam_<name>/<label>_snapshot/config  one camera per label's snapshot, retained
//   homeassistant/sensor/visicam_<name>/<zone>-<label>/config one count sensor per zone and label
//                                                             (and "all"), retained
//
// <label> is the label's topic form (label_topic_names). A zone name is lower-case letters, digits
// and '_' (the configuration's rule), and zone_name_clashes says which would share a topic with
// the camera's own; the '-' in the zone sensors' ids keeps them apart from the labels' (a label's
// topic form starting with "<zone>-" is such a clash). Pure functions; any thread.
#pragma once

#include <span>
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

// label_topic_name of every label, made distinct: a name already taken, one of the camera's own
// topics (available, detections, stats, events) or "all" (a zone's total) gets "_<class id>"
// appended.
std::vector<std::string> label_topic_names(const std::vector<std::string>& labels);

// The level of a zone's total: visicam/<name>/<zone>/all.
inline constexpr std::string_view kZoneAll = "all";

// Whether a zone named `zone` would share topics with the camera's own under these labels (class
// names): it is one of the camera's own topics, "all", a label's topic form, or its sensors' ids
// would be a label's (a label whose topic form starts with "<zone>-").
bool zone_name_clashes(std::string_view zone, std::span<const std::string> labels);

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
    // `level`: a label's topic form, or kZoneAll.
    std::string zone_count(std::string_view zone, std::string_view level) const;

    // The retained availability message ("online" or "offline").
    MqttMessage availability(std::string_view state) const;
    // Discovery config of the count sensor of `label` (shown name) published at `label_topic`.
    MqttMessage count_sensor_config(std::string_view label, std::string_view label_topic) const;
    // Discovery config of the camera entity that shows the snapshot topic of `label`.
    MqttMessage snapshot_camera_config(std::string_view label, std::string_view label_topic) const;
    // Discovery config of the count sensor of zone `zone` for `label` (shown name, or "all")
    // published at zone_count(zone, level).
    MqttMessage zone_count_sensor_config(std::string_view zone, std::string_view label, std::string_view level) const;
    // Discovery config of the connectivity binary sensor that follows the availability topic.
    MqttMessage online_sensor_config() const;

private:
    // A count sensor's discovery config: id visicam_<name>_<object>, shown as `shown`.
    MqttMessage count_sensor(const std::string& object, const std::string& shown, const std::string& state_topic) const;

    std::string name;
    std::string base;  // "visicam/<name>/"
};
