// What a simulated "scenario" camera shows: the script of scenario_file.h played over and over,
// drawn like the scene camera (scene.h: the same background, frame number stamp and squares, so
// the reference detector finds every wholly visible object).
//
// Frame N shows the script's frame f = N % frames. An object exists in f when its first key frame
// <= f <= its last; between two key frames its centre moves linearly and is then moved to the
// nearest centre of the detector's grid (grid_stride * i + grid_stride / 2, ties upwards). Objects
// are drawn in the script's order over the background, so a later one covers an earlier one, and
// are cut off at the picture's edges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/simcamera/scenario_file.h"

namespace sim::scenario {

// An object of frame N as a whole square, which may lie partly or wholly outside the picture.
struct Placement {
    const ScriptedObject* object = nullptr;  // into the scenario, which must outlive this
    int cx = 0, cy = 0;
};

// The objects existing in frame N, in drawing order.
std::vector<Placement> placements(const Scenario& scenario, uint64_t frame);

// What can be seen of an object in frame N: the bounding box of its visible pixels (centre and
// size) and the visible share of its whole square (0 < visible <= 1).
struct VisiblePart {
    int64_t id = 0;
    size_t kind = 0;
    int cx = 0, cy = 0, width = 0, height = 0;
    double visible = 0;
};

// The objects at least partly in view in frame N (neither wholly outside nor wholly covered), in
// drawing order.
std::vector<VisiblePart> visible_parts(const Scenario& scenario, uint64_t frame);

// Frame N as YUYV into `out` (at least scene::kFrameBytes bytes).
void render(const Scenario& scenario, uint64_t frame, std::span<uint8_t> out);

// Frame N's ground truth as one line of JSON (no newline), the objects of visible_parts():
// {"camera":C,"frame":N,"objects":[{"id":7,"class":0,"name":"person","cx":40,"cy":200,"w":48,
//   "h":80,"visible":0.6},...]}
std::string truth_json(const Scenario& scenario, int camera, uint64_t frame);

}  // namespace sim::scenario
