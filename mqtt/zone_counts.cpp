/*
 * Compares the zone tracker's table with a record of what was last told, and turns the difference
 * into retained messages. update passes each zone's total and labels through tell, which records a
 * value as it queues its message, then sweeps out zones the table no longer has. announce replays
 * the record without changing it. As the record changes when messages are made, a dropped message
 * is not made again until its count changes or announce runs.
 */
#include "mqtt/zone_counts.h"

#include <set>
#include <string_view>
#include <utility>

ZoneCountState::ZoneCountState(MqttTopics topics, std::vector<std::string> labels,
                               std::vector<std::string> label_topics)
    : topics_(std::move(topics)), labels_(std::move(labels)), label_topics_(std::move(label_topics)) {}

void ZoneCountState::tell(std::vector<MqttMessage>& out, const std::string& zone, Zone& told, const std::string& level,
                          const std::string& shown, int count) const {
    // A repeated count of 2 adds nothing, a change to 3 adds one message, and an unknown level
    // adds its config and then the count.
    const auto found = told.find(level);
    if (found != told.end() && found->second.count == count) return;
    if (found == told.end()) {
        out.push_back(topics_.zone_count_sensor_config(zone, shown, level));
        told.emplace(level, Sensor{shown, count});
    } else {
        found->second.count = count;
    }
    out.push_back({topics_.zone_count(zone, level), std::to_string(count), true});
}

std::vector<MqttMessage> ZoneCountState::update(const std::vector<zones::ZoneCount>& table) {
    std::vector<MqttMessage> out;
    std::set<std::string_view> present;
    for (const zones::ZoneCount& zone : table) {
        present.insert(zone.zone);
        // The entry is created on first sight, so a new zone's total is told even when it is 0.
        Zone& told = told_[zone.zone];
        tell(out, zone.zone, told, std::string(kZoneAll), std::string(kZoneAll), zone.all);
        for (const zones::ZoneCount::Label& label : zone.labels) {
            // label_topics_ is indexed by the same id, so it must be at least as long as labels_.
            if (label.label < 0 || static_cast<std::size_t>(label.label) >= labels_.size()) continue;
            const auto id = static_cast<std::size_t>(label.label);
            tell(out, zone.zone, told, label_topics_[id], labels_[id], label.count);
        }
    }
    for (auto zone = told_.begin(); zone != told_.end();) {
        if (present.contains(zone->first)) {
            ++zone;
            continue;
        }
        for (const auto& [level, sensor] : zone->second) {
            out.push_back({topics_.zone_count(zone->first, level), "", true});
            MqttMessage config = topics_.zone_count_sensor_config(zone->first, sensor.shown, level);
            config.payload.clear();
            out.push_back(std::move(config));
        }
        // Forgetting the zone makes it new again if it returns, so its configs are sent once more.
        zone = told_.erase(zone);
    }
    return out;
}

std::vector<MqttMessage> ZoneCountState::announce() const {
    std::vector<MqttMessage> out;
    for (const auto& [zone, sensors] : told_) {
        for (const auto& [level, sensor] : sensors) {
            out.push_back(topics_.zone_count_sensor_config(zone, sensor.shown, level));
            out.push_back({topics_.zone_count(zone, level), std::to_string(sensor.count), true});
        }
    }
    return out;
}
