// One event as the outputs see it, and its JSON (the layout of Frigate's event messages).
// Boxes camera pixels [x1, y1, x2, y2]; times Unix seconds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "track/track_types.h"

namespace events {

struct EventRecord {
    std::string id;  // the track's id
    std::string camera;
    std::string label;
    double score = 0;      // the latest sighting's score
    double top_score = 0;  // the best score so far
    double start_time = 0;
    std::optional<double> end_time;  // set when the event ends: the object's last sighting
    track::Corners box{};
    double area = 0;        // box area, px²
    double frame_time = 0;  // capture time of the latest sighting
    bool has_snapshot = false;
    std::vector<std::string> current_zones;
    std::vector<std::string> entered_zones;
};

nlohmann::json to_json(const EventRecord& e);
// The record back from its JSON (the store keeps it so); throws nlohmann::json::exception on a
// document that lacks a field.
EventRecord record_from_json(const nlohmann::json& j);

enum class ChangeType { started, updated, ended };
const char* change_name(ChangeType type);  // "new", "update", "end"

struct EventChange {
    ChangeType type;
    EventRecord before;  // the state last reported (equal to after for "new")
    EventRecord after;
};

// {"type": ..., "before": {...}, "after": {...}} as text; odd bytes in labels or ids are
// replaced, never thrown on.
std::string change_text(const EventChange& change);

}  // namespace events
