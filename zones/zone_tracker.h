// Which zones each object is in, decode by decode, and how many objects of each label every zone
// holds: what events (current_zones, entered_zones), MQTT (visicam/<name>/<zone>/<label>) and the
// metrics (visicam_zone_objects{zone,label}) report. Pure logic: no I/O, no clock of its own (the
// caller gives each decode's time). One thread uses an instance at a time.
//
// An object is in a zone once its box's bottom centre has been inside the zone's polygon for the
// zone's `inertia` consecutive decodes and for `loitering_time` seconds since the first of them,
// and only when the zone takes its label. It leaves at the first decode with the point outside;
// entering again starts the count afresh. Entered zones stay with the object for as long as it is
// passed in; an object missing from a decode's list is forgotten.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/camera_config.h"
#include "postproc/box.h"
#include "zones/polygon.h"

namespace zones {

// One object of a decode: a track id (or any key that stays with the object), its class id and
// its box (centre and size, camera pixels).
struct ZoneObject {
    std::uint64_t id;
    int label;
    Box box;
};

class ZoneTracker {
public:
    // Zones of `config`, which the tracker keeps alive. A reloaded configuration takes a new
    // tracker (objects then enter its zones afresh).
    explicit ZoneTracker(std::shared_ptr<const config::CameraConfig> config);

    // One decode at `time` (seconds, never going back) with every object present in it.
    void update(double time, std::span<const ZoneObject> objects);

    // Names of the zones the object is in now / has been in since it first came, in the file's
    // zone order; empty for an object the last update did not have.
    std::vector<std::string> current_zones(std::uint64_t id) const;
    std::vector<std::string> entered_zones(std::uint64_t id) const;

    // Objects of class `label` in zone `zone` (index in config().zones) now, and of all labels.
    int count(std::size_t zone, int label) const;
    int count_all(std::size_t zone) const;

    const config::CameraConfig& config() const { return *config_; }

private:
    struct Presence {
        int run = 0;       // consecutive decodes inside, up to the zone's inertia
        double since = 0;  // time of the first of them
        bool in = false;
        bool entered = false;
    };
    struct ObjectState {
        std::uint64_t last_update = 0;
        std::vector<Presence> zones;  // per zone
    };

    std::vector<std::string> names_where(std::uint64_t id, bool Presence::*flag) const;

    std::shared_ptr<const config::CameraConfig> config_;
    std::vector<Bounds> bounds_;  // per zone
    std::unordered_map<std::uint64_t, ObjectState> objects_;
    std::uint64_t updates_ = 0;
    std::vector<int> counts_;  // zone-major: labels + 1 per zone, the last one all labels
};

}  // namespace zones
