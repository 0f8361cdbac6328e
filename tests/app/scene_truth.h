// The simulated cameras' ground truth against the detections a viewer receives.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace app_test {

// One frame's objects or one text's boxes: class, centre x, centre y, width, height.
using ObjectSet = std::set<std::tuple<int, int, int, int, int>>;

// The boxes of one JSON text of the "json" protocol.
ObjectSet boxes_of(const std::string& text);

// Whether `seen` is exactly the objects of one of the scene's frames (any a test can reach).
bool is_scene_frame(const ObjectSet& seen);

// The frames of a truth file (VISICAM_SIM_SCENE_TRUTH), each as the objects wholly in view in it
// ("visible" 1): what the reference detector finds when no object is partly covered by one of its
// own class.
std::set<ObjectSet> wholly_visible_frames(const std::string& truth_file);

// One object of a truth line, in camera pixels; `visible` is the fraction in view (0..1).
struct TruthObject {
    int id, class_id, cx, cy, w, h;
    double visible;
};

// Camera 0's frames in a truth file: frame number to its objects in view (partly covered ones
// included). Lines that are not JSON are skipped.
std::map<std::uint64_t, std::vector<TruthObject>> truth_frames(const std::string& truth_file);

}  // namespace app_test
