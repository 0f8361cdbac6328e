/*
 * Computes where the squares of the synthetic scene stand and draws them, with the frame number as
 * the only thing that changes the picture. objects() derives the positions; render() paints them
 * and truth_json() writes them out, so picture and ground truth come from the same calculation.
 * The parsed definition, the background and the colour patterns are built on first use in
 * function-local statics and only read afterwards, so threads can share them. A picture starts
 * with render_backdrop(), which overwrites the whole frame, and squares are painted on top.
 */
#include "platform/simcamera/scene.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "platform/simcamera/yuyv_encode.h"
#include "scene_objects_json.h"

namespace sim::scene {
namespace {

// The motion below is laid out for 80-pixel squares on a 16-pixel grid and at most six objects
// (three lanes of two); the definition file is checked against that once.
constexpr int kLayoutSize = 80;
constexpr int kLayoutStride = 16;
constexpr int kLanes = 3;
constexpr int lane_top_centre[kLanes] = {40, 200, 360};  // 16 * i + 8, lanes 160 pixels apart
constexpr int kLeftmostCentre = 40;                      // a square touching the left edge
// At their closest, the left square ends at 264 + 40 = 304 and its mirror starts at 376 - 40 =
// 336, so 32 pixels stay between them. More positions would close that gap.
constexpr int kHorizontalPositions = 15;                 // left object: 40 .. 264; mirror: 600 .. 376
// The lowest centre is 360 + 48 = 408, so the lowest square ends at row 448, above the stamp that
// starts at row 472.
constexpr int kVerticalPositions = 4;                    // lanes bob by 0 .. 48 pixels
constexpr int kFramesPerHorizontalStep = 2;
constexpr int kFramesPerVerticalStep = 8;
// Shifts each lane against the one above: at frame 0 the left objects stand at 40, 120 and 200.
constexpr int kLanePhaseSteps = 5;

struct Definition {
    std::vector<ObjectKind> kinds;
    int size = 0;
    int stride = 0;
};

Definition parse_definition() {
    const auto json = nlohmann::json::parse(scene_objects_json);
    Definition definition;
    definition.size = json.at("object_size").get<int>();
    definition.stride = json.at("grid_stride").get<int>();
    for (const auto& object : json.at("objects")) {
        ObjectKind kind;
        kind.class_id = object.at("class").get<int>();
        kind.name = object.at("name").get<std::string>();
        kind.rgb = object.at("rgb").get<std::array<uint8_t, 3>>();
        definition.kinds.push_back(std::move(kind));
    }
    // objects() places two objects per lane and indexes lane_top_centre by i / 2, so a seventh
    // object would read past that array.
    if (definition.size != kLayoutSize || definition.stride != kLayoutStride ||
        definition.kinds.size() > size_t(2 * kLanes))
        throw std::runtime_error(
            "scene_objects.json: the scene is laid out for at most 6 objects of 80 pixels "
            "on a 16-pixel grid");
    return definition;
}

const Definition& definition() {
    // If parsing throws, the static stays uninitialised and the next call tries again.
    static const Definition parsed = parse_definition();
    return parsed;
}

// 0, 1, .., positions - 1, positions - 2, .., 1, 0, 1, ...
int ping_pong(uint64_t step, int positions) {
    // `positions` must be at least 2, since 1 would make the period 0 and the modulo undefined.
    // With 4 positions the period is 6, and step 4 gives 6 - 4 = 2 on the way back; both ends come
    // up once per period.
    const uint64_t period = 2 * uint64_t(positions - 1);
    const int at = static_cast<int>(step % period);
    return at < positions ? at : static_cast<int>(period) - at;
}

// Grey with checks, diagonal stripes and a gentle ramp; a slight tint but far from saturated.
std::vector<uint8_t> make_background() {
    cv::Mat bgr(kFrameHeight, kFrameWidth, CV_8UC3);
    for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x) {
            // Ranges from 95 to 164, and a stripe lowers it to 65 at the least, so the tint added
            // below still fits in a byte.
            int grey = 100 + 20 * (((x / 40) + (y / 40)) & 1) + y * 40 / kFrameHeight + (x * 7 + y * 13) % 11 - 5;
            if ((x + y) % 64 < 4) grey -= 30;
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(grey + 5), uint8_t(grey), uint8_t(grey - 3));
        }
    std::vector<uint8_t> yuyv(kFrameBytes);
    yuyv::from_bgr(bgr, yuyv);
    return yuyv;
}

const std::vector<uint8_t>& background() {
    static const std::vector<uint8_t> precomputed = make_background();
    return precomputed;
}

// The frame number's low 32 bits as grey blocks along the bottom-left edge (bit 0 leftmost),
// so that no two neighbouring frames are alike and a picture tells which frame it is.
void stamp_frame_number(uint64_t frame, std::span<uint8_t> out) {
    for (int bit = 0; bit < kStampBits; ++bit) {
        const uint8_t luma = (frame >> bit) & 1 ? 200 : 40;
        // 128 is the neutral value of both chroma bytes, which leaves the block grey.
        const yuyv::Pair grey{luma, 128, luma, 128};
        for (int y = kFrameHeight - kStampBlock; y < kFrameHeight; ++y) {
            // Two bytes per pixel: bit 3 starts at pixel 24, which is byte 48 of the row. Frame 5
            // lights blocks 0 and 2.
            uint8_t* row = out.data() + (size_t(y) * kFrameWidth + size_t(bit) * kStampBlock) * 2;
            for (int pair = 0; pair < kStampBlock / 2; ++pair) std::memcpy(row + pair * 4, grey.data(), 4);
        }
    }
}

// Kept in the order of kinds(), so the same index selects a kind and its colour.
const std::vector<yuyv::Pair>& flat_patterns() {
    static const std::vector<yuyv::Pair> patterns = [] {
        std::vector<yuyv::Pair> result;
        for (const ObjectKind& kind : kinds()) result.push_back(yuyv::encode_flat(kind.rgb));
        return result;
    }();
    return patterns;
}

}  // namespace

const std::vector<ObjectKind>& kinds() {
    return definition().kinds;
}
int object_size() {
    return definition().size;
}
int grid_stride() {
    return definition().stride;
}

// At frame 30 the bob is at position 3, or 48 pixels. Lane 1 is at step 15 + 5 = 20, which folds
// back to 28 - 20 = 8, so its objects stand at x = 40 + 128 = 168 and 640 - 168 = 472, both at y =
// 248.
std::vector<SceneObject> objects(uint64_t frame) {
    const auto& all = kinds();
    const int bob = kLayoutStride * ping_pong(frame / kFramesPerVerticalStep, kVerticalPositions);
    std::vector<SceneObject> result;
    for (size_t i = 0; i < all.size(); ++i) {
        const int lane = static_cast<int>(i / 2);
        const uint64_t step = frame / kFramesPerHorizontalStep + uint64_t(lane) * kLanePhaseSteps;
        const int left = kLeftmostCentre + kLayoutStride * ping_pong(step, kHorizontalPositions);
        SceneObject object;
        object.frame = frame;
        object.class_id = all[i].class_id;
        object.name = all[i].name;
        object.cx = i % 2 == 0 ? left : kFrameWidth - left;  // the mirror of a grid centre is one too
        object.cy = lane_top_centre[lane] + bob;
        object.width = object.height = kLayoutSize;
        result.push_back(std::move(object));
    }
    return result;
}

void render_backdrop(uint64_t frame, std::span<uint8_t> out) {
    if (out.size() < kFrameBytes) throw std::invalid_argument("scene: buffer smaller than a frame");
    std::memcpy(out.data(), background().data(), kFrameBytes);
    stamp_frame_number(frame, out);
}

void paint_square(size_t kind, int left, int top, int right, int bottom, std::span<uint8_t> out) {
    if (out.size() < kFrameBytes) throw std::invalid_argument("scene: buffer smaller than a frame");
    // Tested before clipping, and still true after it, because the clip limits 0 and 640 are even
    // themselves.
    if (left % 2 != 0 || right % 2 != 0) throw std::invalid_argument("scene: squares cover whole pixel pairs");
    left = std::max(left, 0), top = std::max(top, 0);
    right = std::min(right, kFrameWidth), bottom = std::min(bottom, kFrameHeight);
    // at() throws std::out_of_range for a kind that does not exist.
    const yuyv::Pair& colour = flat_patterns().at(kind);
    // A square wholly outside the frame needs no test of its own: clipping leaves top >= bottom or
    // a pair count of zero or less, and a loop does not run. From -120 to -40, for example, the
    // count is -20.
    for (int y = top; y < bottom; ++y) {
        uint8_t* row = out.data() + (size_t(y) * kFrameWidth + size_t(left)) * 2;
        for (int pair = 0; pair < (right - left) / 2; ++pair) std::memcpy(row + pair * 4, colour.data(), 4);
    }
}

void render(uint64_t frame, std::span<uint8_t> out) {
    render_backdrop(frame, out);
    const auto visible = objects(frame);
    for (size_t i = 0; i < visible.size(); ++i) {
        const SceneObject& object = visible[i];
        // Left edges are even (centres are 16 * i + 8, half sizes 40), so squares cover whole pairs.
        const int left = object.cx - object.width / 2, top = object.cy - object.height / 2;
        // The loop index can serve as the kind because objects() returns one entry per kind, in
        // the order of kinds().
        paint_square(i, left, top, left + object.width, top + object.height, out);
    }
}

std::string truth_json(int camera, uint64_t frame) {
    // The explicit array() keeps "objects" an empty list, not null, when nothing is added.
    nlohmann::json line = {{"camera", camera}, {"frame", frame}, {"objects", nlohmann::json::array()}};
    const auto visible = objects(frame);
    for (size_t i = 0; i < visible.size(); ++i) {
        const SceneObject& object = visible[i];
        line["objects"].push_back({{"id", i},
                                   {"class", object.class_id},
                                   {"name", object.name},
                                   {"cx", object.cx},
                                   {"cy", object.cy},
                                   {"w", object.width},
                                   {"h", object.height},
                                   {"visible", 1.0}});
    }
    return line.dump();
}

}  // namespace sim::scene
