#include "zones/zone_tracker.h"

#include <algorithm>
#include <utility>

#include "zones/filters.h"

namespace zones {

ZoneTracker::ZoneTracker(std::shared_ptr<const config::CameraConfig> config) : config_(std::move(config)) {
    for (const config::Zone& zone : config_->zones) bounds_.push_back(bounds_of(zone.coordinates));
    counts_.assign(config_->zones.size() * (config_->labels.size() + 1), 0);
}

void ZoneTracker::update(double time, std::span<const ZoneObject> objects) {
    ++updates_;
    const std::vector<config::Zone>& zones = config_->zones;
    const std::size_t stride = config_->labels.size() + 1;
    std::fill(counts_.begin(), counts_.end(), 0);
    for (const ZoneObject& object : objects) {
        ObjectState& state = objects_[object.id];
        state.last_update = updates_;
        state.zones.resize(zones.size());
        const bool known_label = object.label >= 0 && static_cast<std::size_t>(object.label) < config_->labels.size();
        const config::Point foot = bottom_centre(object.box);
        for (std::size_t z = 0; z < zones.size(); ++z) {
            const config::Zone& zone = zones[z];
            Presence& presence = state.zones[z];
            const bool inside = known_label && zone.labels[static_cast<std::size_t>(object.label)] &&
                                bounds_[z].holds(foot) && contains(zone.coordinates, foot);
            if (!inside) {
                presence.run = 0;
                presence.in = false;
                continue;
            }
            if (presence.run == 0) presence.since = time;
            presence.run = std::min(presence.run + 1, zone.inertia);
            presence.in = presence.run >= zone.inertia && time - presence.since >= zone.loitering_time;
            if (!presence.in) continue;
            presence.entered = true;
            ++counts_[z * stride + static_cast<std::size_t>(object.label)];
            ++counts_[z * stride + stride - 1];
        }
    }
    std::erase_if(objects_, [this](const auto& entry) { return entry.second.last_update != updates_; });
}

std::vector<std::string> ZoneTracker::names_where(std::uint64_t id, bool Presence::*flag) const {
    std::vector<std::string> names;
    const auto found = objects_.find(id);
    if (found == objects_.end()) return names;
    for (std::size_t z = 0; z < found->second.zones.size(); ++z)
        if (found->second.zones[z].*flag) names.push_back(config_->zones[z].name);
    return names;
}

std::vector<std::string> ZoneTracker::current_zones(std::uint64_t id) const {
    return names_where(id, &Presence::in);
}

std::vector<std::string> ZoneTracker::entered_zones(std::uint64_t id) const {
    return names_where(id, &Presence::entered);
}

int ZoneTracker::count(std::size_t zone, int label) const {
    const std::size_t stride = config_->labels.size() + 1;
    if (zone >= config_->zones.size() || label < 0 || static_cast<std::size_t>(label) >= stride - 1) return 0;
    return counts_[zone * stride + static_cast<std::size_t>(label)];
}

int ZoneTracker::count_all(std::size_t zone) const {
    const std::size_t stride = config_->labels.size() + 1;
    if (zone >= config_->zones.size()) return 0;
    return counts_[zone * stride + stride - 1];
}

}  // namespace zones
