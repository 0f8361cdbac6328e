// An ONNX network read with the ONNX library, and the inputs and outputs it declares.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_tool {

// ONNX TensorProto.DataType values the tool cares about.
inline constexpr int kOnnxFloat = onnx::TensorProto::FLOAT;
inline constexpr int kOnnxInt64 = onnx::TensorProto::INT64;
inline constexpr int kOnnxFloat16 = onnx::TensorProto::FLOAT16;

struct OnnxTensor {
    std::string name;
    int element_type = 0;        // 0 when the graph does not say
    std::vector<int64_t> shape;  // -1 for an extent the graph leaves open
    bool has_shape = false;
};

struct OnnxSignature {
    std::vector<OnnxTensor> inputs;  // without the initialisers some exporters list as inputs
    std::vector<OnnxTensor> outputs;
};

// The model, or nullopt with a one-line reason in *error for bytes that are not an ONNX model
// (no protobuf encoding of one, or no graph).
std::optional<onnx::ModelProto> parse_onnx(std::string_view bytes, std::string* error);

// A declared tensor: its name, element type and shape as the graph states them.
OnnxTensor tensor_of(const onnx::ValueInfoProto& info);

OnnxSignature signature_of(const onnx::GraphProto& graph);

// "float 1 x 4 x 80 x 80", "float16 ? x 3 x 640 x 640", "element type 7 1", "float without a shape".
std::string describe(const OnnxTensor& tensor);

}  // namespace model_tool
