/*
 * Converts event records to and from JSON and builds the text that announces a change. to_json and
 * record_from_json use the same keys, so a new field has to be added to both; change_text wraps
 * the records before and after the change together with the name of its type.
 */
#include "events/event_record.h"

namespace events {

nlohmann::json to_json(const EventRecord& e) {
    nlohmann::json j;
    j["id"] = e.id;
    j["camera"] = e.camera;
    j["label"] = e.label;
    j["score"] = e.score;
    j["top_score"] = e.top_score;
    j["start_time"] = e.start_time;
    // An event without an end time still gets the key, with null, because record_from_json
    // requires it to be present.
    j["end_time"] = e.end_time ? nlohmann::json(*e.end_time) : nlohmann::json(nullptr);
    j["box"] = e.box;
    j["area"] = e.area;
    j["frame_time"] = e.frame_time;
    j["has_snapshot"] = e.has_snapshot;
    j["current_zones"] = e.current_zones;
    j["entered_zones"] = e.entered_zones;
    return j;
}

EventRecord record_from_json(const nlohmann::json& j) {
    // at throws when a key is missing and get throws when the value's type does not fit, so a bad
    // record never comes back half filled.
    EventRecord e;
    e.id = j.at("id").get<std::string>();
    e.camera = j.at("camera").get<std::string>();
    e.label = j.at("label").get<std::string>();
    e.score = j.at("score").get<double>();
    e.top_score = j.at("top_score").get<double>();
    e.start_time = j.at("start_time").get<double>();
    if (!j.at("end_time").is_null()) e.end_time = j.at("end_time").get<double>();
    e.box = j.at("box").get<track::Corners>();
    e.area = j.at("area").get<double>();
    e.frame_time = j.at("frame_time").get<double>();
    e.has_snapshot = j.at("has_snapshot").get<bool>();
    e.current_zones = j.at("current_zones").get<std::vector<std::string>>();
    e.entered_zones = j.at("entered_zones").get<std::vector<std::string>>();
    return e;
}

const char* change_name(ChangeType type) {
    switch (type) {
        case ChangeType::started:
            return "new";
        case ChangeType::updated:
            return "update";
        case ChangeType::ended:
            return "end";
    }
    return "update";
}

std::string change_text(const EventChange& change) {
    const nlohmann::json j = {
        {"type", change_name(change.type)}, {"before", to_json(change.before)}, {"after", to_json(change.after)}};
    // Indent -1 keeps the text on one line. Invalid UTF-8, for instance in a label, becomes U+FFFD
    // instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace events
