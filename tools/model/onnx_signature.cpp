/*
 * Parses ONNX bytes and reduces the declared inputs and outputs to name, element type and shape.
 * signature_of builds its lists with tensor_of, and describe turns one entry into text for error
 * messages. Details the graph leaves out are kept as markers and not treated as errors, so the
 * caller decides what it can accept.
 */
#include "tools/model/onnx_signature.h"

#include <algorithm>
#include <limits>
#include <set>

namespace model_tool {

std::optional<onnx::ModelProto> parse_onnx(std::string_view bytes, std::string* error) {
    auto fail = [error](const std::string& reason) -> std::optional<onnx::ModelProto> {
        if (error) *error = reason;
        return std::nullopt;
    };
    // ParseFromArray takes its size as an int, so a larger size has to be refused before the cast
    // below.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return fail("not an ONNX model (larger than 2 GiB, the most one protobuf message holds)");
    }
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return fail("not an ONNX model (its protobuf encoding does not parse)");
    }
    if (!model.has_graph()) return fail("not an ONNX model (no graph)");
    return model;
}

OnnxTensor tensor_of(const onnx::ValueInfoProto& info) {
    OnnxTensor tensor;
    tensor.name = info.name();
    if (!info.type().has_tensor_type()) return tensor;
    const auto& type = info.type().tensor_type();
    tensor.element_type = type.elem_type();
    if (!type.has_shape()) return tensor;
    tensor.has_shape = true;
    // A symbolic extent such as a named batch size has no dim_value and becomes -1 too.
    for (const auto& dim : type.shape().dim()) tensor.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    return tensor;
}

OnnxSignature signature_of(const onnx::GraphProto& graph) {
    // An input that shares its name with an initialiser already has a value, so it is not
    // something the caller must feed; counting it would upset a check for a single input.
    std::set<std::string, std::less<>> initialisers;
    for (const auto& init : graph.initializer()) initialisers.insert(init.name());
    OnnxSignature signature;
    for (const auto& input : graph.input()) {
        if (!initialisers.contains(input.name())) signature.inputs.push_back(tensor_of(input));
    }
    for (const auto& output : graph.output()) signature.outputs.push_back(tensor_of(output));
    return signature;
}

std::string describe(const OnnxTensor& t) {
    std::string type = t.element_type == kOnnxFloat     ? "float"
                       : t.element_type == kOnnxFloat16 ? "float16"
                                                        : "element type " + std::to_string(t.element_type);
    // An absent shape and an empty one are different things: the latter is a scalar.
    if (!t.has_shape) return type + " without a shape";
    std::string shape;
    for (const int64_t e : t.shape)
        shape += (shape.empty() ? "" : " x ") + (e < 0 ? std::string("?") : std::to_string(e));
    return type + " " + (shape.empty() ? "scalar" : shape);
}

}  // namespace model_tool
