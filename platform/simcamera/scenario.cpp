/*
 * Plays a script of moving squares and reports what can be seen of them. One function finds where
 * each object stands in a frame; drawing and ground truth both build on it and use the same order,
 * so the truth matches the picture. Visibility is found by painting object indices into a pixel
 * map and counting what survives. Nothing is kept between calls: a frame depends only on the
 * script and its number.
 */
#include "platform/simcamera/scenario.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"

namespace sim::scenario {
namespace {

using scene::kFrameHeight;
using scene::kFrameWidth;

// floor(numerator / denominator) for a positive denominator.
int64_t floor_div(int64_t numerator, int64_t denominator) {
    // Division in C++ rounds towards zero, so a negative value with a remainder needs one less: -5
    // / 16 gives 0, but the floor is -1. Objects left of or above the picture have such
    // coordinates.
    const int64_t quotient = numerator / denominator;
    return quotient - (numerator % denominator != 0 && numerator < 0 ? 1 : 0);
}

// The grid centre nearest to a + (b - a) * t / span, computed exactly: the nearest centre to v is
// stride * floor(v / stride) + stride / 2. The file's limits (coordinates within 10^5, frames
// at most 10^9) keep every product well within 64 bits.
int snapped(int a, int b, int64_t t, int64_t span) {
    // Multiplying by span first keeps the fraction until the single division. Example with a
    // stride of 16: from 100 to 200 at t = 1 of span 4, the numerator is 500, 500 / 64 floors to
    // 7, and the result is 7 * 16 + 8 = 120, the centre nearest to 125.
    const int64_t stride = scene::grid_stride();
    const int64_t numerator = int64_t(a) * span + (int64_t(b) - a) * t;
    return int(stride * floor_div(numerator, stride * span) + stride / 2);
}

// The part of a placed square inside the picture, as [left, right) x [top, bottom).
struct Rect {
    int left, top, right, bottom;
};

// For a square wholly outside, right <= left or bottom <= top, which callers must treat as empty.
// With a half size of 40, cx = 20 gives [0, 60).
Rect clipped_square(const Placement& placed) {
    const int half = scene::object_size() / 2;
    return {std::max(placed.cx - half, 0), std::max(placed.cy - half, 0), std::min(placed.cx + half, kFrameWidth),
            std::min(placed.cy + half, kFrameHeight)};
}

}  // namespace

std::vector<Placement> placements(const Scenario& scenario, uint64_t frame) {
    // The script must have at least one frame, or this divides by zero.
    const uint64_t f = frame % scenario.frames;
    std::vector<Placement> result;
    for (const ScriptedObject& object : scenario.objects) {
        const auto& path = object.path;
        // Needs a non-empty path sorted by frame. Passing this test also means the search below
        // cannot return begin(), so next - 1 is valid.
        if (f < path.front().frame || f > path.back().frame) continue;
        // The first key frame after f; the object lies between it and the one before.
        const auto next = std::upper_bound(path.begin(), path.end(), f,
                                           [](uint64_t at, const KeyFrame& key) { return at < key.frame; });
        const KeyFrame& from = *(next - 1);
        const KeyFrame& to = next == path.end() ? from : *next;
        // On the last key frame `to` is `from` and the difference is 0; the minimum of 1 avoids
        // dividing by zero, and t = 0 then gives that key's own position.
        const int64_t span = std::max<int64_t>(int64_t(to.frame - from.frame), 1);
        const int64_t t = int64_t(f - from.frame);
        result.push_back({&object, snapped(from.cx, to.cx, t, span), snapped(from.cy, to.cy, t, span)});
    }
    return result;
}

std::vector<VisiblePart> visible_parts(const Scenario& scenario, uint64_t frame) {
    const auto placed = placements(scenario, frame);
    // Which object each pixel shows (-1: the background), drawn in the same order as render().
    std::vector<int> owner(size_t(kFrameWidth) * kFrameHeight, -1);
    // Later objects overwrite earlier ones, so each pixel ends up with the topmost object's index.
    for (size_t i = 0; i < placed.size(); ++i) {
        const Rect r = clipped_square(placed[i]);
        for (int y = r.top; y < r.bottom; ++y)
            std::fill_n(owner.begin() + ptrdiff_t(size_t(y) * kFrameWidth + size_t(r.left)),
                        std::max(r.right - r.left, 0), int(i));
    }
    // The share is of the whole square, so being cut off by the edge lowers it as covering does:
    // 48 x 80 visible pixels of an 80 x 80 square give 3840 / 6400 = 0.6.
    const double square_pixels = double(scene::object_size()) * scene::object_size();
    std::vector<VisiblePart> result;
    for (size_t i = 0; i < placed.size(); ++i) {
        const Rect r = clipped_square(placed[i]);
        // Starts inside out so that the first visible pixel sets all four sides: x = 5, y = 7
        // gives {5, 7, 6, 8}.
        Rect box{kFrameWidth, kFrameHeight, 0, 0};
        uint64_t pixels = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                if (owner[size_t(y) * kFrameWidth + size_t(x)] != int(i)) continue;
                ++pixels;
                box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                       std::max(box.bottom, y + 1)};
            }
        if (pixels == 0) continue;
        const int width = box.right - box.left, height = box.bottom - box.top;
        // The centre is that of the visible box, not of the square, so it need not lie on the
        // grid: a box from 0 to 48 reports cx = 24.
        result.push_back({placed[i].object->id, placed[i].object->kind, box.left + width / 2, box.top + height / 2,
                          width, height, double(pixels) / square_pixels});
    }
    return result;
}

void render(const Scenario& scenario, uint64_t frame, std::span<uint8_t> out) {
    // The backdrop gets the running frame number, not the script's, so it does not start over when
    // the script loops. It must come first, as the squares are painted over it.
    scene::render_backdrop(frame, out);
    const int half = scene::object_size() / 2;
    // Corners are passed unclipped and may lie outside the picture.
    for (const Placement& placed : placements(scenario, frame))
        scene::paint_square(placed.object->kind, placed.cx - half, placed.cy - half, placed.cx + half, placed.cy + half,
                            out);
}

std::string truth_json(const Scenario& scenario, int camera, uint64_t frame) {
    // Records the running frame number, so repeats of the script stay distinguishable.
    nlohmann::json line = {{"camera", camera}, {"frame", frame}, {"objects", nlohmann::json::array()}};
    const auto& kinds = scene::kinds();
    for (const VisiblePart& part : visible_parts(scenario, frame))
        line["objects"].push_back({{"id", part.id},
                                   {"class", kinds[part.kind].class_id},
                                   {"name", kinds[part.kind].name},
                                   {"cx", part.cx},
                                   {"cy", part.cy},
                                   {"w", part.width},
                                   {"h", part.height},
                                   {"visible", part.visible}});
    return line.dump();
}

}  // namespace sim::scenario
