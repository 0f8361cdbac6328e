/*
 * Follows each object's progress into the zones and tallies occupants per zone and label. update
 * rebuilds counts_ from nothing at each decode, while objects_ carries presence from one decode to
 * the next and held_ remembers which labels a zone has had. counts_ and held_ are flat tables
 * whose row length is stride(), which depends on the configuration, so reconfigure has to re-index
 * them together with each object's presence list. The query methods only read what the last update
 * or reconfigure left.
 */
#include "zones/zone_tracker.h"

#include <algorithm>
#include <utility>

#include "zones/filters.h"

namespace zones {

ZoneTracker::ZoneTracker(std::shared_ptr<const config::CameraConfig> config) : config_(std::move(config)) {
    for (const config::Zone& zone : config_->zones) bounds_.push_back(bounds_of(zone.coordinates));
    counts_.assign(config_->zones.size() * stride(), 0);
    held_.assign(counts_.size(), false);
}

void ZoneTracker::reconfigure(std::shared_ptr<const config::CameraConfig> config) {
    // Compares pointers, not contents: an equal configuration in another object goes through the
    // whole remapping.
    if (config == config_) return;
    const std::vector<config::Zone>& old_zones = config_->zones;
    const std::vector<config::Zone>& new_zones = config->zones;
    // For each new zone, the index of the old zone of the same name, or npos.
    std::vector<std::size_t> from(new_zones.size(), std::string::npos);
    for (std::size_t z = 0; z < new_zones.size(); ++z) {
        for (std::size_t o = 0; o < old_zones.size(); ++o)
            if (old_zones[o].name == new_zones[z].name) from[z] = o;
    }
    // Must be read before config_ is replaced, since held_ is still laid out with the old row
    // length.
    const std::size_t old_stride = stride();
    const std::size_t new_stride = config->labels.size() + 1;
    std::vector<bool> held(new_zones.size() * new_stride, false);
    for (std::size_t z = 0; z < new_zones.size(); ++z) {
        if (from[z] == std::string::npos) continue;
        // Stops before the total column. Labels carry over by class id, as far as both
        // configurations have them.
        for (std::size_t l = 0; l + 1 < std::min(old_stride, new_stride); ++l)
            held[z * new_stride + l] = held_[from[z] * old_stride + l];
    }
    for (auto& [id, state] : objects_) {
        std::vector<Presence> presence(new_zones.size());
        for (std::size_t z = 0; z < new_zones.size(); ++z)
            if (from[z] != std::string::npos && from[z] < state.zones.size()) presence[z] = state.zones[from[z]];
        state.zones = std::move(presence);
    }
    // old_zones may dangle from here, as config_ could have held the last reference. new_zones
    // stays valid because config_ now owns its configuration.
    config_ = std::move(config);
    bounds_.clear();
    for (const config::Zone& zone : config_->zones) bounds_.push_back(bounds_of(zone.coordinates));
    // Counts read 0 until the next update fills them, while current_zones already answers from the
    // carried presence.
    counts_.assign(new_zones.size() * new_stride, 0);
    held_ = std::move(held);
}

void ZoneTracker::update(double time, std::span<const ZoneObject> objects) {
    // Stamps the objects of this decode; the erase at the end removes those with an older stamp.
    ++updates_;
    const std::vector<config::Zone>& zones = config_->zones;
    const std::size_t stride = this->stride();
    std::fill(counts_.begin(), counts_.end(), 0);
    for (const ZoneObject& object : objects) {
        auto found = objects_.find(object.id);
        if (found == objects_.end()) found = objects_.emplace(std::string(object.id), ObjectState{}).first;
        ObjectState& state = found->second;
        state.last_update = updates_;
        // Gives an object seen for the first time an empty presence for each zone.
        state.zones.resize(zones.size());
        // An unseen object is left out of the counts as well, though current_zones still lists the
        // zones it is in.
        if (!object.seen) continue;
        const bool known_label = object.label >= 0 && static_cast<std::size_t>(object.label) < stride - 1;
        const config::Point foot = bottom_centre(object.box);
        for (std::size_t z = 0; z < zones.size(); ++z) {
            const config::Zone& zone = zones[z];
            Presence& presence = state.zones[z];
            // The label is checked first because it indexes zone.labels; the rectangle then spares
            // most distant points the walk along the edges.
            const bool inside = known_label && zone.labels[static_cast<std::size_t>(object.label)] &&
                                bounds_[z].holds(foot) && contains(zone.coordinates, foot);
            if (!inside) {
                presence = Presence{};
                continue;
            }
            if (presence.run == 0) presence.since = time;
            // Capped at the inertia, so a long stay cannot overflow the counter.
            presence.run = std::min(presence.run + 1, zone.inertia);
            const bool was_in = presence.in;
            // With inertia 3, a loitering time of 2 s and decodes every 0.1 s, run reaches 3 after
            // 0.2 s but the object enters at 2 s. was_in keeps an occupant in when a new
            // configuration raises either limit.
            presence.in = was_in || (presence.run >= zone.inertia && time - presence.since >= zone.loitering_time);
            if (!presence.in) continue;
            // Searched by name so that a zone left and entered again is listed once, at its first
            // entry.
            if (!was_in && std::find(state.entered.begin(), state.entered.end(), zone.name) == state.entered.end())
                state.entered.push_back(zone.name);
            // With 3 labels the stride is 4: label 2 of zone 1 is at 1 * 4 + 2 = 6, and that
            // zone's total at 7.
            const std::size_t at = z * stride + static_cast<std::size_t>(object.label);
            ++counts_[at];
            held_[at] = true;
            ++counts_[z * stride + stride - 1];
        }
    }
    std::erase_if(objects_, [this](const auto& entry) { return entry.second.last_update != updates_; });
}

std::vector<std::string> ZoneTracker::current_zones(std::string_view id) const {
    std::vector<std::string> names;
    const auto found = objects_.find(id);
    if (found == objects_.end()) return names;
    // Presence lists have one entry per configured zone after both update and reconfigure, so z is
    // valid in config_->zones too.
    for (std::size_t z = 0; z < found->second.zones.size(); ++z)
        if (found->second.zones[z].in) names.push_back(config_->zones[z].name);
    return names;
}

std::vector<std::string> ZoneTracker::entered_zones(std::string_view id) const {
    const auto found = objects_.find(id);
    return found == objects_.end() ? std::vector<std::string>{} : found->second.entered;
}

int ZoneTracker::count(std::size_t zone, int label) const {
    // A label equal to the number of labels would land on the total column, so it is refused here;
    // count_all reads that column.
    if (zone >= config_->zones.size() || label < 0 || static_cast<std::size_t>(label) >= stride() - 1) return 0;
    return counts_[zone * stride() + static_cast<std::size_t>(label)];
}

int ZoneTracker::count_all(std::size_t zone) const {
    if (zone >= config_->zones.size()) return 0;
    return counts_[zone * stride() + stride() - 1];
}

std::vector<ZoneCount> ZoneTracker::occupancy() const {
    std::vector<ZoneCount> table;
    table.reserve(config_->zones.size());
    for (std::size_t z = 0; z < config_->zones.size(); ++z) {
        ZoneCount& entry = table.emplace_back();
        entry.zone = config_->zones[z].name;
        entry.all = count_all(z);
        for (std::size_t l = 0; l + 1 < stride(); ++l) {
            // Labels never counted in the zone are left out; those counted before appear even at
            // 0.
            if (held_[z * stride() + l]) entry.labels.push_back({static_cast<int>(l), counts_[z * stride() + l]});
        }
    }
    return table;
}

}  // namespace zones
