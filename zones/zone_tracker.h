// Which zones each object is in, decode by decode, and how many objects of each label every zone
// holds: what events (current_zones, entered_zones), MQTT (visicam/<name>/<zone>/<label>) and the
// metrics (visicam_zone_objects{zone,label}) report. Pure logic: no I/O, no clock of its own (the
// caller gives each decode's time). One thread uses an instance at a time.
//
// An object is in a zone once its box's bottom centre has been inside the zone's polygon for the
// zone's `inertia` consecutive decodes and for `loitering_time` seconds since the first of them,
// and only when the zone takes its label. It stays in while the point stays inside and leaves at
// the first decode with the point outside; entering again starts the count afresh. An object
// passed in as not seen (a track the tracker only predicts, e.g. behind another object) keeps its
// presence as it is, neither counting nor losing its progress; an object missing from a decode's
// list is forgotten.
//
// A new configuration (reconfigure, e.g. after a reload) applies from the next update and keeps
// what a user sees as unchanged: zones are matched by name.
//  - A zone removed from the file has nobody in it: its counts are gone and it leaves every
//    object's current zones at once.
//  - A zone kept under its name keeps its occupants and everyone's progress towards entering it,
//    whatever changed in it. The new polygon, labels and inertia decide from the next update:
//    an occupant whose point is outside the new polygon (or whose label the zone no longer takes)
//    leaves, one still inside stays in (it is not made to enter again, so a corrected outline
//    does not make a parked car leave and come back); an object on its way in needs the new
//    inertia and loitering time, counted from its first decode inside.
//  - A new zone (also a renamed one) starts empty: objects enter it as if they had just come.
//  - The zones an object has entered stay with it, names of removed zones included (they are its
//    history).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/camera_config.h"
#include "postproc/box.h"
#include "zones/polygon.h"
#include "zones/zone_count.h"

namespace zones {

// One object of a decode: a track id (or any key that stays with the object, valid for the call),
// its class id and its box (centre and size, camera pixels).
struct ZoneObject {
    std::string_view id;
    int label;
    Box box;
    bool seen = true;  // matched in this decode; false: only predicted, presence kept as it is
};

class ZoneTracker {
public:
    // Zones of `config`, which the tracker keeps alive.
    explicit ZoneTracker(std::shared_ptr<const config::CameraConfig> config);

    // Takes the zones of `config` from the next update, as the header describes. The same
    // configuration again changes nothing.
    void reconfigure(std::shared_ptr<const config::CameraConfig> config);

    // One decode at `time` (seconds, never going back) with every object present in it.
    void update(double time, std::span<const ZoneObject> objects);

    // Names of the zones the object is in now, in the file's zone order / has entered since it
    // first came, in the order of first entry (zones entered in the same decode in the file's
    // order); empty for an object the last update did not have.
    std::vector<std::string> current_zones(std::string_view id) const;
    std::vector<std::string> entered_zones(std::string_view id) const;

    // Objects of class `label` in zone `zone` (index in config().zones) now, and of all labels.
    int count(std::size_t zone, int label) const;
    int count_all(std::size_t zone) const;
    // Every zone's counts, in the file's zone order.
    std::vector<ZoneCount> occupancy() const;

    const config::CameraConfig& config() const { return *config_; }

private:
    struct Presence {
        int run = 0;       // consecutive decodes inside, up to the zone's inertia
        double since = 0;  // time of the first of them
        bool in = false;
    };
    struct ObjectState {
        std::uint64_t last_update = 0;
        std::vector<Presence> zones;       // per zone
        std::vector<std::string> entered;  // in order of first entry
    };
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };

    std::size_t stride() const { return config_->labels.size() + 1; }

    std::shared_ptr<const config::CameraConfig> config_;
    std::vector<Bounds> bounds_;  // per zone
    std::unordered_map<std::string, ObjectState, Hash, std::equal_to<>> objects_;
    std::uint64_t updates_ = 0;
    std::vector<int> counts_;  // zone-major: labels + 1 per zone, the last one all labels
    std::vector<bool> held_;   // like counts_ without the last: the label has been counted there
};

}  // namespace zones
