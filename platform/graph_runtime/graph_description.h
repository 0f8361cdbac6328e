// The graph description of a model directory ("deploy.json"): where the model runs and the
// names, shapes and element types of its inputs and outputs. The model-directory tool writes it;
// the operator library reads it.
//
//   {"format": "visicam-graph", "version": 1, "target": "tarvo" | "cpu",
//    "memory_size": <bytes the model occupies in accelerator memory>,
//    "inputs":  [{"name": "...", "shape": [1, 3, 640, 640], "dtype": "float32"}, ...],
//    "outputs": [{"name": "...", "shape": [1, 4, 80, 80],   "dtype": "float16"}, ...]}
//
// The text of a CPU graph never contains "tarvo": the model runtime wrapper chooses the device by
// looking for that word.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace graph {

enum class ElementType { kFloat32, kFloat16, kInt64 };

std::string_view type_name(ElementType type);
std::optional<ElementType> parse_type(std::string_view name);
DLDataType dl_type(ElementType type);
size_t element_size(ElementType type);

struct TensorDescription {
    std::string name;
    std::vector<int64_t> shape;
    ElementType type = ElementType::kFloat32;
};

inline constexpr std::string_view kAcceleratorTarget = "tarvo";
inline constexpr std::string_view kCpuTarget = "cpu";

struct GraphDescription {
    std::string target{kCpuTarget};
    uint64_t memory_size = 0;  // accelerator targets only
    std::vector<TensorDescription> inputs;
    std::vector<TensorDescription> outputs;

    bool on_accelerator() const { return target == kAcceleratorTarget; }
};

// Product of the extents; 1 for a tensor without dimensions.
size_t element_count(const std::vector<int64_t>& shape);
// "[1, 3, 640, 640]"
std::string shape_text(const std::vector<int64_t>& shape);

std::string to_json(const GraphDescription& graph);
// The description, or nullopt with a one-line reason beginning "deploy.json: " in *error.
std::optional<GraphDescription> parse_graph(std::string_view text, std::string* error);

}  // namespace graph
