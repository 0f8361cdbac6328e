/*
 * Builds repeatable half-precision network outputs for exercising the decoding chain. make_frame
 * fills each scale with low-scoring noise, writes clusters of overlapping boxes over it and, on
 * request, adds special score values; fake_model::of then presents the frame as model outputs. One
 * generator is passed through all the steps, so adding, removing or reordering a draw changes
 * everything generated after it.
 */
#include "postproc/synthetic_frames.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "postproc/float16.h"
#include "postproc/yolo_geometry.h"

namespace synthetic {

// Rounds to the nearest half, ties to the even pattern, using float16_to_float32 as the measure
// for candidate patterns.
uint16_t float32_to_float16(float x) {
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const float magnitude = std::fabs(x);
    // Positive finite halves grow with their bit pattern: find the neighbours by bisection.
    uint16_t low = 0;
    uint16_t high = 0x7BFF;
    if (magnitude >= float16_to_float32(high)) {
        // The largest finite half is 65504 and the next step would be 65536. The midpoint 65520 is
        // a tie that goes to the even pattern, 0x7C00, so it already counts as infinity.
        const float next = 65520.0f;  // half-way to the next binade: rounds to infinity
        return sign | (magnitude >= next ? 0x7C00 : 0x7BFF);
    }
    // Keeps value(low) <= magnitude < value(high) until the two patterns are adjacent. Subnormals
    // need no case of their own, since the ordering runs through them.
    while (high - low > 1) {
        const auto mid = static_cast<uint16_t>((low + high) / 2);
        (float16_to_float32(mid) <= magnitude ? low : high) = mid;
    }
    const float below = magnitude - float16_to_float32(low);
    const float above = float16_to_float32(high) - magnitude;
    // Example of a tie: 1 + 2^-11 lies midway between 0x3C00 and 0x3C01, and the even 0x3C00 is
    // taken.
    const uint16_t nearest = below < above ? low : above < below ? high : ((low & 1) == 0 ? low : high);
    return sign | nearest;
}

namespace {

// Refers to a frame's vectors without owning them, so it is usable only while that frame exists.
struct scale_outputs {
    const yolo::Scale& scale;
    std::vector<uint16_t>& distances;
    std::vector<uint16_t>& scores;
};

// Both ends are included. The draw is uniform over bit patterns, not values, so small numbers
// dominate: about 80% of the patterns from 0 to kHalfSix lie below 0.5.
uint16_t random_pattern(std::mt19937& rng, uint16_t first, uint16_t last) {
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(first, last)(rng));
}

constexpr uint16_t kHalfOneHalf = 0x3800;  // 0.5
// The smallest half that passes the strict 0.5 threshold.
constexpr uint16_t kHalfJustAbove = 0x3801;
constexpr uint16_t kHalfOne = 0x3C00;
constexpr uint16_t kHalfLowScore = 0x34CC;  // about 0.3
constexpr uint16_t kHalfSix = 0x4600;

void fill_background(std::mt19937& rng, const scale_outputs& s) {
    for (auto& d : s.distances) d = random_pattern(rng, 0, kHalfSix);
    // Background scores stay near 0.3 at most, so noise alone yields no candidates at the 0.5
    // threshold.
    for (auto& p : s.scores) p = random_pattern(rng, 0, kHalfLowScore);
}

// Cells around (row, col) predict one object of `cls`: boxes near the object's box.
void place_object(std::mt19937& rng, const scale_outputs& s, int boxes) {
    const int g = s.scale.grid;
    const int cells = s.scale.cells();
    std::uniform_int_distribution<int> cell(0, g - 1);
    const int row = cell(rng);
    const int col = cell(rng);
    const int cls = std::uniform_int_distribution<int>(0, yolo::kClasses - 1)(rng);
    // Box sides in cells, so the same draw covers more pixels on a coarser grid.
    std::uniform_real_distribution<float> size(1.0f, 4.0f);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    const float centre_x = static_cast<float>(col) + 0.5f;
    const float centre_y = static_cast<float>(row) + 0.5f;
    const float half_w = size(rng) * 0.5f;
    const float half_h = size(rng) * 0.5f;
    int placed = 0;
    // Walks square rings outward from the centre cell until enough boxes are placed. Away from the
    // border, 5 boxes take the centre, the three cells above it and the one to its left.
    for (int ring = 0; placed < boxes && ring < g; ++ring) {
        for (int dr = -ring; dr <= ring && placed < boxes; ++dr) {
            for (int dc = -ring; dc <= ring && placed < boxes; ++dc) {
                if (std::max(std::abs(dr), std::abs(dc)) != ring) continue;
                const int r = row + dr;
                const int c = col + dc;
                // Cells off the grid are not counted, so an object near a border spreads further
                // inward; the bound on ring ends the search when the grid runs out.
                if (r < 0 || r >= g || c < 0 || c >= g) continue;
                const int k = r * g + c;
                const float ax = static_cast<float>(c) + 0.5f;
                const float ay = static_cast<float>(r) + 0.5f;
                // The inverse of the decoder's box arithmetic. For a centre of 10.5 and a half
                // width of 1, the cell at column 12 gets left 12.5 - 9.5 = 3 and right 11.5 - 12.5
                // = -1 before jitter: negative distances are valid and still decode to width 2.
                s.distances[static_cast<std::size_t>(k)] = float32_to_float16(ax - (centre_x - half_w) + jitter(rng));
                s.distances[static_cast<std::size_t>(cells + k)] =
                    float32_to_float16(ay - (centre_y - half_h) + jitter(rng));
                s.distances[static_cast<std::size_t>(2 * cells + k)] =
                    float32_to_float16(centre_x + half_w - ax + jitter(rng));
                s.distances[static_cast<std::size_t>(3 * cells + k)] =
                    float32_to_float16(centre_y + half_h - ay + jitter(rng));
                s.scores[static_cast<std::size_t>(cls * cells + k)] = random_pattern(rng, kHalfJustAbove, kHalfOne);
                ++placed;
            }
        }
    }
}

// A handful of anchors with the values that decide edge cases.
void place_awkward(std::mt19937& rng, const scale_outputs& s) {
    const int cells = s.scale.cells();
    std::uniform_int_distribution<int> anchor(0, cells - 1);
    // Stops one short of the last class because several cases also write class c + 1.
    std::uniform_int_distribution<int> cls(0, yolo::kClasses - 2);
    auto score = [&](int c, int k) -> uint16_t& { return s.scores[static_cast<std::size_t>(c * cells + k)]; };
    for (int i = 0; i < 6; ++i) {
        const int k = anchor(rng);
        const int c = cls(rng);
        switch (i) {
            case 0:
                score(c, k) = kHalfOneHalf;
                break;  // exactly 0.5: rejected
            case 1:
                score(c, k) = score(c + 1, k) = random_pattern(rng, kHalfJustAbove, kHalfOne);
                break;  // tie
            case 2:
                score(c, k) = 0x7E00;
                score(c + 1, k) = 0x7C01;
                break;  // quiet and signalling NaN
            case 3:
                score(c, k) = 0xFE00;
                // The NaN must not stick as the running best: class c + 1 should win with 0.75.
                score(c + 1, k) = 0x3A00;
                break;  // negative NaN, then 0.75
            case 4:
                score(c, k) = 0x7C00;
                break;  // infinity
            case 5:
                score(c, k) = 0xBC00;
                score(c + 1, k) = 0x8000;
                break;  // -1 and -0
        }
    }
}

}  // namespace

frame make_frame(const frame_recipe& recipe) {
    frame f;
    f.dfl80.resize(yolo::kScale80.distance_floats());
    f.dfl40.resize(yolo::kScale40.distance_floats());
    f.dfl20.resize(yolo::kScale20.distance_floats());
    f.class80.resize(yolo::kScale80.score_floats());
    f.class40.resize(yolo::kScale40.score_floats());
    f.class20.resize(yolo::kScale20.score_floats());
    const scale_outputs scales[] = {{yolo::kScale80, f.dfl80, f.class80},
                                    {yolo::kScale40, f.dfl40, f.class40},
                                    {yolo::kScale20, f.dfl20, f.class20}};
    std::mt19937 rng(recipe.seed);
    // All backgrounds come first, since filling one overwrites its whole scale.
    for (const auto& s : scales) fill_background(rng, s);
    // Objects spread over the scales like the cells do: 16 : 4 : 1.
    std::discrete_distribution<int> which_scale({16.0, 4.0, 1.0});
    for (int i = 0; i < recipe.objects; ++i) place_object(rng, scales[which_scale(rng)], recipe.boxes_per_object);
    // Runs last so that objects cannot overwrite these values, and so that the flag leaves the
    // background and object draws for a given seed unchanged.
    if (recipe.awkward_values) {
        for (const auto& s : scales) place_awkward(rng, s);
    }
    return f;
}

// Records pointers into the frame's vectors, so the frame must outlive the model and its vectors
// must not be resized. Mixing class and distance outputs works because the collector tells them
// apart by their element counts, which all differ.
fake_model fake_model::of(const frame& f) {
    fake_model m;
    constexpr int kHalf = 1;
    for (const std::vector<uint16_t>* v : {&f.class80, &f.dfl80, &f.class40, &f.dfl40, &f.class20, &f.dfl20}) {
        m.outputs.push_back({kHalf, v->data(), static_cast<long long>(v->size())});
    }
    return m;
}

}  // namespace synthetic
