// The inputs and outputs of an ONNX network, read straight from its protobuf encoding (only the
// few fields needed, so the tool needs no protobuf library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_tool {

// ONNX TensorProto.DataType values the tool cares about.
inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;
inline constexpr int kOnnxFloat16 = 10;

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

// The signature, or nullopt with a one-line reason in *error for bytes that are not an ONNX model.
std::optional<OnnxSignature> read_onnx_signature(std::string_view bytes, std::string* error);

}  // namespace model_tool
