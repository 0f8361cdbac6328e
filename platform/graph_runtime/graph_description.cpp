/*
 * Converts a GraphDescription to JSON text and back, and holds the facts about element types that
 * both directions share. to_json writes the fields; parse_graph checks them in a fixed order and
 * stops at the first fault, so the caller gets a single reason. read_tensors returns its reason as
 * an optional, where nullopt means success, the reverse of parse_graph. type_name is the one
 * source of type spellings: tensor_json writes them and parse_type searches them.
 */
#include "platform/graph_runtime/graph_description.h"

#include <nlohmann/json.hpp>

namespace graph {
namespace {

using nlohmann::json;

constexpr int kVersion = 1;
// Large enough for any real network, small enough that element counts cannot overflow.
constexpr int64_t kMaxExtent = int64_t{1} << 31;

json tensor_json(const TensorDescription& t) {
    return json{{"name", t.name}, {"shape", t.shape}, {"dtype", std::string(type_name(t.type))}};
}

// Reads one list of tensor descriptions; returns a reason on failure.
std::optional<std::string> read_tensors(const json& doc, const char* key, std::vector<TensorDescription>& out) {
    // An absent key, a value that is not a list and an empty list all give the same reason.
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array() || it->empty()) {
        return std::string("'") + key + "' must be a non-empty list";
    }
    for (size_t i = 0; i < it->size(); ++i) {
        const json& entry = (*it)[i];
        const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
        if (!entry.is_object()) return where + " must be an object";
        TensorDescription t;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
            return where + ": 'name' must be a non-empty string";
        }
        t.name = name->get<std::string>();
        const auto shape = entry.find("shape");
        if (shape == entry.end() || !shape->is_array()) return where + ": 'shape' must be a list of positive integers";
        // An empty shape passes: it describes a tensor without dimensions, which element_count
        // takes as one element.
        for (const json& extent : *shape) {
            // The kind is tested first because get throws on a value that is not a number. An
            // unsigned value too large for int64_t, such as 2^63, converts to a negative one and
            // is refused by the <= 0 test.
            if (!extent.is_number_integer() || extent.get<int64_t>() <= 0 || extent.get<int64_t>() > kMaxExtent) {
                return where + ": 'shape' must be a list of positive integers";
            }
            t.shape.push_back(extent.get<int64_t>());
        }
        if (t.shape.size() > 8) return where + ": 'shape' has more than 8 dimensions";
        const auto dtype = entry.find("dtype");
        // A missing or non-string dtype becomes nullopt here, so it shares the error of an unknown
        // type name.
        const auto type =
            dtype != entry.end() && dtype->is_string() ? parse_type(dtype->get<std::string>()) : std::nullopt;
        if (!type) return where + ": 'dtype' must be \"float32\", \"float16\" or \"int64\"";
        t.type = *type;
        out.push_back(std::move(t));
    }
    return std::nullopt;
}

}  // namespace

std::string_view type_name(ElementType type) {
    switch (type) {
        case ElementType::kFloat32:
            return "float32";
        case ElementType::kFloat16:
            return "float16";
        case ElementType::kInt64:
            return "int64";
    }
    // Reached only by a value outside the enumerators; parse_type compares names of the listed
    // types only, so "?" never parses.
    return "?";
}

std::optional<ElementType> parse_type(std::string_view name) {
    // A new element type has to join this list too, or its name could be written but not read
    // back.
    for (const ElementType t : {ElementType::kFloat32, ElementType::kFloat16, ElementType::kInt64}) {
        if (type_name(t) == name) return t;
    }
    return std::nullopt;
}

DLDataType dl_type(ElementType type) {
    switch (type) {
        case ElementType::kFloat32:
            return DLDataType{kDLFloat, 32, 1};
        case ElementType::kFloat16:
            return DLDataType{kDLFloat, 16, 1};
        case ElementType::kInt64:
            return DLDataType{kDLInt, 64, 1};
    }
    // For a value outside the enumerators the width is 0 bits, which makes element_size return 0.
    return DLDataType{kDLOpaqueHandle, 0, 0};
}

size_t element_size(ElementType type) {
    // Whole bytes per element: float16 gives 16 / 8 = 2. Lanes are left out, being 1 for every
    // listed type.
    return dl_type(type).bits / 8;
}

size_t element_count(const std::vector<int64_t>& shape) {
    // Starting at 1 gives a shape without dimensions one element; [1, 3, 640, 640] gives 1228800,
    // and a zero extent gives 0.
    size_t count = 1;
    for (const int64_t extent : shape) count *= static_cast<size_t>(extent);
    return count;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string to_json(const GraphDescription& graph) {
    // nlohmann::json sorts object keys, so the text lists them alphabetically whatever the order
    // of insertion.
    json doc{{"format", "visicam-graph"}, {"version", kVersion}, {"target", graph.target}};
    // parse_graph requires this field for the accelerator target and ignores it for the CPU, where
    // memory_size stays 0.
    if (graph.on_accelerator()) doc["memory_size"] = graph.memory_size;
    // Set before the loop so that a graph without inputs still gets the key, as an empty list.
    doc["inputs"] = json::array();
    for (const auto& t : graph.inputs) doc["inputs"].push_back(tensor_json(t));
    doc["outputs"] = json::array();
    for (const auto& t : graph.outputs) doc["outputs"].push_back(tensor_json(t));
    return doc.dump(2) + "\n";
}

std::optional<GraphDescription> parse_graph(std::string_view text, std::string* error) {
    // Every refusal goes through here, which adds the file prefix; `error` may be null when the
    // caller wants no reason.
    auto fail = [error](const std::string& reason) -> std::optional<GraphDescription> {
        if (error) *error = "deploy.json: " + reason;
        return std::nullopt;
    };
    if (text.empty()) return fail("empty graph (missing or unreadable file)");
    // With exceptions off, malformed text yields a discarded value, which must be tested before
    // any other use.
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("not valid JSON");
    // contains has to come before the lookup: operator[] on a const json object requires the key
    // to exist.
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != "visicam-graph") {
        return fail("not a visicam graph (\"format\" must be \"visicam-graph\")");
    }
    if (!doc.contains("version") || !doc["version"].is_number_integer() || doc["version"].get<int64_t>() != kVersion) {
        return fail("unsupported \"version\" (this runtime reads version " + std::to_string(kVersion) + ")");
    }
    GraphDescription graph;
    const auto target = doc.find("target");
    if (target == doc.end() || !target->is_string() ||
        (*target != std::string(kAcceleratorTarget) && *target != std::string(kCpuTarget))) {
        return fail("'target' must be \"tarvo\" or \"cpu\"");
    }
    graph.target = target->get<std::string>();
    if (graph.on_accelerator()) {
        const auto size = doc.find("memory_size");
        // The parser stores non-negative integers as unsigned, so -5 and 1.5 both fail this test;
        // 0 passes it and is refused separately.
        if (size == doc.end() || !size->is_number_unsigned() || size->get<uint64_t>() == 0) {
            return fail("'memory_size' must be a positive integer for the accelerator target");
        }
        graph.memory_size = size->get<uint64_t>();
    }
    if (auto reason = read_tensors(doc, "inputs", graph.inputs)) return fail(*reason);
    if (auto reason = read_tensors(doc, "outputs", graph.outputs)) return fail(*reason);
    return graph;
}

}  // namespace graph
