#include "tools/model/onnx_signature.h"

#include <set>
#include <stdexcept>

namespace model_tool {
namespace {

// Protobuf field numbers of the ONNX messages read here.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr uint32_t kTensorProtoName = 8;
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeElement = 1, kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One field of a message: its number, and either an integer or a length-delimited payload.
struct Field {
    uint32_t number = 0;
    uint64_t integer = 0;
    std::string_view bytes;
};

// Walks the fields of one protobuf message; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool next(Field& field) {
        if (pos_ >= data_.size()) return false;
        const uint64_t key = varint();
        field = Field{static_cast<uint32_t>(key >> 3), 0, {}};
        if (field.number == 0) throw Malformed("field number 0");
        switch (key & 7) {
            case 0:
                field.integer = varint();
                break;
            case 1:
                skip(8);
                break;
            case 2: {
                const uint64_t length = varint();
                if (length > data_.size() - pos_) throw Malformed("field runs past the end");
                field.bytes = data_.substr(pos_, length);
                pos_ += length;
                break;
            }
            case 5:
                skip(4);
                break;
            default:
                throw Malformed("unsupported wire type " + std::to_string(key & 7));
        }
        return true;
    }

private:
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) throw Malformed("truncated number");
            const auto byte = static_cast<uint8_t>(data_[pos_++]);
            value |= uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80)) return value;
        }
        throw Malformed("number longer than 64 bits");
    }
    void skip(size_t n) {
        if (n > data_.size() - pos_) throw Malformed("truncated field");
        pos_ += n;
    }

    std::string_view data_;
    size_t pos_ = 0;
};

void read_shape(std::string_view message, OnnxTensor& tensor) {
    tensor.has_shape = true;
    Reader shape(message);
    for (Field f; shape.next(f);) {
        if (f.number != kShapeDim) continue;
        int64_t extent = -1;  // an open extent (dim_param or nothing)
        Reader dim(f.bytes);
        for (Field d; dim.next(d);) {
            if (d.number == kDimValue && d.bytes.empty()) extent = static_cast<int64_t>(d.integer);
        }
        tensor.shape.push_back(extent);
    }
}

OnnxTensor read_value_info(std::string_view message) {
    OnnxTensor tensor;
    Reader info(message);
    for (Field f; info.next(f);) {
        if (f.number == kValueInfoName) tensor.name = std::string(f.bytes);
        if (f.number != kValueInfoType) continue;
        Reader type(f.bytes);
        for (Field t; type.next(t);) {
            if (t.number != kTypeTensor) continue;
            Reader tensor_type(t.bytes);
            for (Field tt; tensor_type.next(tt);) {
                if (tt.number == kTensorTypeElement) tensor.element_type = static_cast<int>(tt.integer);
                if (tt.number == kTensorTypeShape) read_shape(tt.bytes, tensor);
            }
        }
    }
    return tensor;
}

}  // namespace

std::optional<OnnxSignature> read_onnx_signature(std::string_view bytes, std::string* error) {
    auto fail = [error](const std::string& reason) -> std::optional<OnnxSignature> {
        if (error) *error = reason;
        return std::nullopt;
    };
    try {
        std::string_view graph;
        bool has_graph = false;
        Reader model(bytes);
        for (Field f; model.next(f);) {
            if (f.number == kModelGraph && !f.bytes.empty()) {
                graph = f.bytes;
                has_graph = true;
            }
        }
        if (!has_graph) return fail("not an ONNX model (no graph)");
        OnnxSignature signature;
        std::set<std::string, std::less<>> initialisers;
        Reader reader(graph);
        for (Field f; reader.next(f);) {
            if (f.number == kGraphInput) signature.inputs.push_back(read_value_info(f.bytes));
            if (f.number == kGraphOutput) signature.outputs.push_back(read_value_info(f.bytes));
            if (f.number == kGraphInitializer) {
                Reader init(f.bytes);
                for (Field i; init.next(i);) {
                    if (i.number == kTensorProtoName) initialisers.emplace(i.bytes);
                }
            }
        }
        std::erase_if(signature.inputs, [&](const OnnxTensor& t) { return initialisers.count(t.name) != 0; });
        return signature;
    } catch (const Malformed& e) {
        return fail(std::string("not an ONNX model (") + e.what() + ")");
    }
}

}  // namespace model_tool
