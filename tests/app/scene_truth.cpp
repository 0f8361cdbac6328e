/*
 * Turns the scene generator's objects, truth file lines and viewer messages into sets of the same
 * integer tuples, so that they can be compared by plain equality. The order of objects within a
 * frame therefore does not matter, and identical objects count once. truth_frames instead keeps
 * ids, partial visibility and the frame number.
 */
#include "tests/app/scene_truth.h"

#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"

namespace app_test {

ObjectSet boxes_of(const std::string& text) {
    ObjectSet seen;
    const nlohmann::json result = nlohmann::json::parse(text);  // outlives the loop over its boxes
    for (const auto& box : result["boxes"])
        seen.insert({box["cls"].get<int>(), box["x"].get<int>(), box["y"].get<int>(), box["w"].get<int>(),
                     box["h"].get<int>()});
    return seen;
}

bool is_scene_frame(const ObjectSet& seen) {
    // The scene repeats well within this many frames; worked out once per test program.
    static const std::set<ObjectSet> frames = [] {
        std::set<ObjectSet> all;
        for (uint64_t n = 0; n < 20000; ++n) {
            ObjectSet set;
            for (const auto& o : sim::scene::objects(n)) set.insert({o.class_id, o.cx, o.cy, o.width, o.height});
            // Repeated frames collapse into one entry, so later lookups search only the distinct
            // ones.
            all.insert(std::move(set));
        }
        return all;
    }();
    return frames.count(seen) != 0;
}

// Takes the lines of all cameras together and throws on a line that is not JSON. A frame with
// nothing wholly in view adds an empty set.
std::set<ObjectSet> wholly_visible_frames(const std::string& truth_file) {
    std::set<ObjectSet> frames;
    std::ifstream in(truth_file);
    for (std::string text; std::getline(in, text);) {
        const nlohmann::json line = nlohmann::json::parse(text);  // outlives the loop over its objects
        ObjectSet set;
        for (const auto& o : line["objects"])
            if (o["visible"] == 1.0)
                set.insert({o["class"].get<int>(), o["cx"].get<int>(), o["cy"].get<int>(), o["w"].get<int>(),
                            o["h"].get<int>()});
        frames.insert(std::move(set));
    }
    return frames;
}

std::map<std::uint64_t, std::vector<TruthObject>> truth_frames(const std::string& truth_file) {
    std::map<std::uint64_t, std::vector<TruthObject>> frames;
    std::ifstream in(truth_file);
    for (std::string text; std::getline(in, text);) {
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        // A line without a camera number reads as -1 and is skipped like another camera's.
        if (line.is_discarded() || line.value("camera", -1) != 0) continue;
        // The entry is made before the objects are read, so a frame without objects is still
        // present, with an empty list.
        std::vector<TruthObject>& objects = frames[line["frame"].get<std::uint64_t>()];
        for (const auto& o : line["objects"])
            objects.push_back({o.value("id", 0), o["class"].get<int>(), o["cx"].get<int>(), o["cy"].get<int>(),
                               o["w"].get<int>(), o["h"].get<int>(), o.value("visible", 1.0)});
    }
    return frames;
}

}  // namespace app_test
