#pragma once
// Seeded synthetic network outputs and a stand-in model that hands them out, for the tests
// and benchmarks of the decoder. Not linked into the applications.

#include <cstdint>
#include <tuple>
#include <vector>

namespace synthetic {

// Nearest half-precision pattern of a finite x (ties to even; beyond the half range: infinity).
uint16_t float32_to_float16(float x);

// The six half-precision outputs of one inference, channel-major like the network's.
struct frame {
    std::vector<uint16_t> dfl80, dfl40, dfl20, class80, class40, class20;
};

struct frame_recipe {
    uint32_t seed = 1;
    int objects = 0;              // objects in view, each a cluster of overlapping candidates
    int boxes_per_object = 5;     // anchors per object scoring above 0.5 for its class
    bool awkward_values = false;  // scores of exactly 0.5, exact ties, NaN, infinity, negatives
};

// Background scores are low (below 0.3); each object gives a cluster of neighbouring cells of
// one class scoring in (0.5, 1] with boxes around the object.
frame make_frame(const frame_recipe& recipe);

// Stand-in for the model runtime: outputs by element type code, data pointer and count.
class fake_model {
public:
    struct output {
        int type;
        const void* data;
        long long count;
    };
    std::vector<output> outputs;

    // The frame's six outputs as half precision, in the order the network lists them.
    static fake_model of(const frame& f);

    int GetNumOutput() const { return static_cast<int>(outputs.size()); }
    std::tuple<int, const void*, long long> GetOutput(int i) const {
        const output& o = outputs.at(static_cast<std::size_t>(i));
        return {o.type, o.data, o.count};
    }
};

}  // namespace synthetic
