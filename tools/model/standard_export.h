// The standard single-output YOLOv6 export turned into the six-output network the decoder reads.
//
// Such an export ends in a decode tail: per scale (grids 80, 40 and 20) box distances
// (1 x 4 x g x g, left/top/right/bottom in grid cells; with a DFL box head the 4 distances its
// softmax and projection convolution collapse the 17 bins per side to) and sigmoid class scores
// (1 x 80 x g x g) are flattened, turned into boxes around the anchor points, scaled by the
// strides and concatenated with a column of ones (objectness) into one 1 x 8400 x 85 output.
// The decoder does that itself, so the tool cuts the tail off.
#pragma once

#include <onnx/onnx_pb.h>

#include <optional>
#include <string>

namespace model_tool {

// Rewrites `model`, a network with one output, in place: the six tensors that feed the decode
// tail become its outputs (distances of the 80, 40 and 20 grids, then their class scores), the
// nodes only the tail needed are dropped, float16 becomes float. Returns one line saying what was
// done, or nullopt with a one-line reason in *error naming what was found and what was expected
// (the model is then unspecified).
std::optional<std::string> rewrite_standard_export(onnx::ModelProto& model, std::string* error);

}  // namespace model_tool
