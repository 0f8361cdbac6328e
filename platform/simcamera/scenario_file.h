// The script of a simulated "scenario" camera and its file format.
//
//   {"frames": N, "objects": [{"id": 7, "class": 0, "path": [[frame, cx, cy], ...]}, ...]}
//
// "frames" (1 .. 1000000000) is the script's length; the camera plays frame N % frames. Each
// object has a unique integer "id", a "class" of tools/scene_objects.json (it is drawn as that
// class's square) and a "path" of key frames in increasing frame order, each inside [0, frames),
// with integer centre coordinates in pixels, at most 100000 from the origin (outside the picture
// is allowed: entering and leaving). An object exists from its first to its last key frame. Other keys are ignored, so
// a "comment" may say what the scenario shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::scenario {

inline constexpr uint64_t kMaxFrames = 1'000'000'000;
inline constexpr int kMaxCoordinate = 100'000;  // |cx|, |cy| of a key frame

struct KeyFrame {
    uint64_t frame = 0;
    int cx = 0, cy = 0;
    bool operator==(const KeyFrame&) const = default;
};

struct ScriptedObject {
    int64_t id = 0;
    size_t kind = 0;             // index into scene::kinds()
    std::vector<KeyFrame> path;  // not empty, frames strictly increasing and below Scenario::frames
};

struct Scenario {
    uint64_t frames = 1;
    std::vector<ScriptedObject> objects;  // drawing order: a later object covers an earlier one
};

struct Loaded {
    std::shared_ptr<const Scenario> scenario;  // null when the text could not be understood
    std::string error;                         // what is wrong, when scenario is null
};

// The script in `text`; the error says where the fault is, e.g.
// "objects[1].path[2]: frame 40 does not come after frame 45".
Loaded parse(std::string_view text);

// The script in the file at `path`; the error names the file: "scenario \"PATH\": <fault>".
Loaded load(const std::string& path);

}  // namespace sim::scenario
