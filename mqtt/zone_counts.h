// What the broker has been told of the zones' counts, and the messages that bring it up to date:
// visicam/<name>/<zone>/all and visicam/<name>/<zone>/<label>, retained, each preceded by its
// Home Assistant sensor config the first time (topics: mqtt/mqtt_topics.h). Pure: it makes
// messages, the publisher sends them. Owned by the publisher's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mqtt/mqtt_topics.h"
#include "zones/zone_count.h"

class ZoneCountState {
public:
    // `labels`: class names by class id; `label_topics`: their topic forms (label_topic_names).
    ZoneCountState(MqttTopics topics, std::vector<std::string> labels, std::vector<std::string> label_topics);

    // The messages that take the broker from what it was told to `table` (the zone tracker's
    // occupancy): for every zone's total and every label of it that is new or whose count
    // changed, the sensor config when new, then the count. A zone told before and missing from
    // `table` (removed by a reload) has every retained message of it cleared (an empty retained
    // payload on each of its counts and sensor configs, which also removes the sensors from Home
    // Assistant). Labels outside the class ids are skipped.
    std::vector<MqttMessage> update(const std::vector<zones::ZoneCount>& table);

    // Every sensor config and count told so far, for a new session (a broker that restarted
    // without persistence has lost them).
    std::vector<MqttMessage> announce() const;

private:
    struct Sensor {
        std::string shown;  // the label's name, or "all"
        int count = 0;
    };
    using Zone = std::map<std::string, Sensor, std::less<>>;  // by level: a label's topic form or "all"

    void tell(std::vector<MqttMessage>& out, const std::string& zone, Zone& told, const std::string& level,
              const std::string& shown, int count) const;

    const MqttTopics topics_;
    const std::vector<std::string> labels_;
    const std::vector<std::string> label_topics_;
    std::map<std::string, Zone, std::less<>> told_;  // by zone name
};
