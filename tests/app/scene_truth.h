// The scene camera's ground truth against the detections a viewer receives.
#pragma once

#include <set>
#include <string>
#include <tuple>

namespace app_test {

// One frame's objects or one text's boxes: class, centre x, centre y, width, height.
using ObjectSet = std::set<std::tuple<int, int, int, int, int>>;

// The boxes of one JSON text of the "json" protocol.
ObjectSet boxes_of(const std::string& text);

// Whether `seen` is exactly the objects of one of the scene's frames (any a test can reach).
bool is_scene_frame(const ObjectSet& seen);

}  // namespace app_test
