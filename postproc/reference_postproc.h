#pragma once
// Straightforward transcription of the post-processing rules, kept as the yardstick for the
// optimised code in postproc: tests demand bit-identical results, the benchmark measures
// against it. Not linked into the applications.

#include <cstdint>
#include <vector>

#include "postproc/box.h"
#include "postproc/output_decode.h"

// The benchmarks link a second copy built with other compiler flags; each build names its own
// inner namespace so that the two copies never share a symbol.
#ifndef VISICAM_REFERENCE_BUILD
#define VISICAM_REFERENCE_BUILD plain
#endif

namespace reference {
inline namespace VISICAM_REFERENCE_BUILD {

float float16_to_float32(uint16_t h);

// Element by element, as the rules read.
struct element_copy {
    void operator()(int code, const void* source, float* destination, std::size_t n) const {
        for (std::size_t j = 0; j < n; ++j) {
            destination[j] = code == kOutputFloat16 ? float16_to_float32(static_cast<const uint16_t*>(source)[j])
                                                    : static_cast<const float*>(source)[j];
        }
    }
};

template <class Model>
int get_result(Model& model, const output_targets& to) {
    return collect_outputs(model, to, element_copy{});
}

// A fresh array per call, empty for unsupported n.
std::vector<float> split_dfl(const float* src, int n);
void DFL_Proc(const float* dfl80, const float* dfl40, const float* dfl20, const float* cls80, const float* cls40,
              const float* cls20, float* out);

float overlap(float x1, float w1, float x2, float w2);
float box_intersection(Box a, Box b);
void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms);

// Transposes into a working array, selects, suppresses, logs and publishes into det.
void R_Post_Proc(const float* data);

// Buffers of its own for the reference chain, so that it never touches the optimised code's.
struct frame_buffers {
    std::vector<float> dfl80 = std::vector<float>(25600), dfl40 = std::vector<float>(6400),
                       dfl20 = std::vector<float>(1600), class80 = std::vector<float>(512000),
                       class40 = std::vector<float>(128000), class20 = std::vector<float>(32000);
    std::vector<float> table = std::vector<float>(yolo::kTableFloats);
    output_targets targets() {
        return {dfl80.data(), dfl40.data(), dfl20.data(), class80.data(), class40.data(), class20.data()};
    }
};

// One frame through the reference chain: get_result, DFL_Proc, R_Post_Proc. Returns get_result's
// result; the later steps run whatever it was, as the benchmark's frames always collect.
template <class Model>
int decode_frame(Model& model, frame_buffers& b) {
    const output_targets to = b.targets();
    const int status = get_result(model, to);
    DFL_Proc(to.dfl80, to.dfl40, to.dfl20, to.class80, to.class40, to.class20, b.table.data());
    R_Post_Proc(b.table.data());
    return status;
}

}  // namespace VISICAM_REFERENCE_BUILD
}  // namespace reference
