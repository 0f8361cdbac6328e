// Half-precision ONNX networks in single precision: OpenCV DNN (the graph runtime stand-in's
// executor) reads no float16 tensors, so the model tool converts them when it rewrites a network.
#pragma once

#include <onnx/onnx_pb.h>

namespace model_tool {

// Turns every float16 the graph holds into float: initialisers, Constant and ConstantOfShape
// values, Cast targets, and the element types of inputs, outputs and value infos. Returns
// whether anything was float16. Values convert exactly (every half is a float).
bool convert_float16_to_float32(onnx::ModelProto& model);

}  // namespace model_tool
