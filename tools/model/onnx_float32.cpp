/*
 * Rewrites a model's half-precision data and type declarations as single precision, in place.
 * convert_graph walks one graph, hands tensors and value infos to the two helpers, and calls
 * itself for graphs held in node attributes, so the bodies of control-flow nodes are converted
 * too. Data and declarations have to change together, or operators would see mixed types.
 */
#include "tools/model/onnx_float32.h"

#include <cstring>
#include <vector>

#include "postproc/float16.h"

namespace model_tool {
namespace {

// A float16 tensor's values (raw little-endian bytes or int32_data holding the bits) as floats.
bool convert_tensor(onnx::TensorProto& tensor) {
    if (tensor.data_type() != onnx::TensorProto::FLOAT16) return false;
    std::vector<float> values;
    if (tensor.has_raw_data()) {
        const std::string& raw = tensor.raw_data();
        values.resize(raw.size() / 2);
        for (size_t i = 0; i < values.size(); ++i) {
            const auto lo = static_cast<uint8_t>(raw[2 * i]), hi = static_cast<uint8_t>(raw[2 * i + 1]);
            // The low byte comes first: bytes 00 3C give 0x3C00, which is 1.0.
            values[i] = float16_to_float32(static_cast<uint16_t>(lo | hi << 8));
        }
        tensor.clear_raw_data();
    } else {
        for (const int32_t bits : tensor.int32_data())
            values.push_back(float16_to_float32(static_cast<uint16_t>(bits)));
        tensor.clear_int32_data();
    }
    tensor.set_data_type(onnx::TensorProto::FLOAT);
    std::string raw(values.size() * sizeof(float), '\0');
    std::memcpy(raw.data(), values.data(), raw.size());  // ONNX raw data is little-endian, as the hosts are
    tensor.set_raw_data(std::move(raw));
    return true;
}

bool convert_value_info(onnx::ValueInfoProto& info) {
    // Types other than tensors, such as sequences, are left as they are.
    if (!info.type().has_tensor_type() || info.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT16)
        return false;
    info.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    return true;
}

bool convert_graph(onnx::GraphProto& graph) {
    bool any = false;
    // The |= matters: it runs the conversion each time, while a short-circuiting || would stop
    // converting after the first hit.
    for (auto& init : *graph.mutable_initializer()) any |= convert_tensor(init);
    for (auto& info : *graph.mutable_input()) any |= convert_value_info(info);
    for (auto& info : *graph.mutable_output()) any |= convert_value_info(info);
    for (auto& info : *graph.mutable_value_info()) any |= convert_value_info(info);
    for (auto& node : *graph.mutable_node()) {
        for (auto& attribute : *node.mutable_attribute()) {
            if (attribute.has_t()) any |= convert_tensor(*attribute.mutable_t());
            for (auto& tensor : *attribute.mutable_tensors()) any |= convert_tensor(tensor);
            if (attribute.has_g()) any |= convert_graph(*attribute.mutable_g());
            for (auto& sub : *attribute.mutable_graphs()) any |= convert_graph(sub);
            // A Cast names its target type as a plain integer, which the tensor conversions above
            // do not touch. Left alone, it would still produce float16 for consumers that now
            // expect float.
            if (node.op_type() == "Cast" && attribute.name() == "to" && attribute.i() == onnx::TensorProto::FLOAT16) {
                attribute.set_i(onnx::TensorProto::FLOAT);
                any = true;
            }
        }
    }
    return any;
}

}  // namespace

bool convert_float16_to_float32(onnx::ModelProto& model) {
    return convert_graph(*model.mutable_graph());
}

}  // namespace model_tool
