// The synthetic scene of the simulated "scene" camera, and its ground truth.
//
// A textured grey background (never saturated, so it cannot pass for an object) with the objects of
// tools/scene_objects.json: flat squares in saturated colours. They travel in three horizontal
// lanes, two objects per lane mirrored about the frame's vertical centre line, and the lanes bob
// up and down together; every centre always sits on a centre of the detector's grid
// (16 * i + 8 in both directions), every square lies wholly inside the 640 x 480 frame and no two
// squares touch. The bottom-left 256 x 8 pixels carry frame N's low 32 bits as 8 x 8 grey blocks
// (bit 0 leftmost; dark 0, light 1), below every object. Frame N of every scene camera is the same picture; the camera
// stamps the frame number into the sequence field of each buffer it delivers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::scene {

inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
inline constexpr size_t kFrameBytes = size_t(kFrameWidth) * kFrameHeight * 2;  // YUYV
inline constexpr int kStampBits = 32;                                          // frame number stamp: bits
inline constexpr int kStampBlock = 8;                                          // and the side of each bit's block

// One object of the definition file.
struct ObjectKind {
    int class_id = 0;
    std::string name;
    std::array<uint8_t, 3> rgb{};
};

// One object as it appears in a frame; cx, cy are pixel coordinates of the centre.
struct SceneObject {
    uint64_t frame = 0;
    int class_id = 0;
    std::string name;
    int cx = 0, cy = 0, width = 0, height = 0;
    bool operator==(const SceneObject&) const = default;
};

// The object kinds, in the definition file's order (parsed once from the compiled-in copy).
const std::vector<ObjectKind>& kinds();
// The side of every square and the grid stride of the definition file.
int object_size();
int grid_stride();

// The objects visible in frame N, in the definition file's order.
std::vector<SceneObject> objects(uint64_t frame);

// Frame N as YUYV into `out` (at least kFrameBytes bytes).
void render(uint64_t frame, std::span<uint8_t> out);

// The parts every picture of the simulated cameras is drawn from (`out`: kFrameBytes bytes).
// The background with frame N's number stamped along the bottom-left edge:
void render_backdrop(uint64_t frame, std::span<uint8_t> out);
// Kind `kind`'s colour over the pixels [left, right) x [top, bottom), clipped to the frame;
// left and right must be even (YUYV stores pixels in pairs).
void paint_square(size_t kind, int left, int top, int right, int bottom, std::span<uint8_t> out);

// Frame N's ground truth as one line of JSON (no newline); "id" is the object's position in the
// definition file and every object is wholly in view:
// {"camera":C,"frame":N,"objects":[{"id":0,"class":0,"name":"person","cx":40,"cy":40,"w":80,"h":80,
//   "visible":1.0},...]}
std::string truth_json(int camera, uint64_t frame);

}  // namespace sim::scene
