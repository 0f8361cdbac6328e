#pragma once
// Straightforward transcription of the post-processing rules, kept as the yardstick for the
// optimised code in postproc: tests demand bit-identical results, the benchmark measures
// against it. Not linked into the applications.

#include <cstdint>
#include <vector>

#include "postproc/box.h"
#include "postproc/output_decode.h"

namespace reference {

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
void DFL_Proc(const float* dfl80, const float* dfl40, const float* dfl20, const float* cls80,
              const float* cls40, const float* cls20, float* out);

float overlap(float x1, float w1, float x2, float w2);
float box_intersection(Box a, Box b);
void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms);

// Transposes into a working array, selects, suppresses, logs and publishes into det.
void R_Post_Proc(const float* data);

}  // namespace reference
