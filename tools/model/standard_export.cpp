/*
 * Turns a network with one combined 1 x 8400 x 85 output into one with six per-scale outputs by
 * cutting off its decode tail. rewrite_standard_export converts half precision, runs the ONNX
 * checks and shape inference, and indexes the graph; find_head then picks out the tensors that
 * become the new outputs, and prune removes whatever no longer feeds them. Inference has to come
 * before the index, because the search recognises tensors by shape. The model is edited in place
 * and may already be changed when an error is returned, so a caller should discard it then.
 */
#include "tools/model/standard_export.h"

#include <onnx/checker.h>
#include <onnx/defs/tensor_proto_util.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include "postproc/yolo_geometry.h"
#include "tools/model/onnx_float32.h"
#include "tools/model/onnx_signature.h"

namespace model_tool {
namespace {

constexpr std::array<int64_t, 3> kGrids{yolo::kScale80.grid, yolo::kScale40.grid, yolo::kScale20.grid};
// The 8400 anchors are the cells of the three grids, 6400 + 1600 + 400, and the 85 values are 4
// box values, 1 objectness and 80 class scores.
const std::vector<int64_t> kExportShape{1, yolo::kAnchors, yolo::kBoxValues + 1 + yolo::kClasses};
constexpr int64_t kDflBins = 17;

const std::string kExpectedOutputs =
    "the standard YOLOv6 export's one output of float 1 x 8400 x 85 (boxes, objectness, 80 class scores)";
const std::string kExpectedTail =
    "for g = 80, 40 and 20 one sigmoid output of 1 x 80 x g x g (class scores) and one convolution output of "
    "4 x g x g (box distances: 1 x 4 x g x g, or 1 x 1 x 4 x g*g after a DFL projection)";

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string quoted_list(const std::vector<OnnxTensor>& tensors) {
    if (tensors.empty()) return "none";
    std::string out;
    for (const auto& t : tensors) out += (out.empty() ? "" : ", ") + ("'" + t.name + "' " + describe(t));
    return out;
}

// The graph as a lookup: which node makes a tensor, and what the graph (after shape inference)
// knows of every tensor.
class GraphIndex {
public:
    // The maps hold pointers into the graph, so it must outlive the index, and removing nodes or
    // initialisers makes the index stale. Nodes appended later are not seen.
    explicit GraphIndex(const onnx::GraphProto& graph) : graph_(graph) {
        for (const auto& node : graph.node())
            for (const auto& out : node.output()) producer_[out] = &node;
        // Later entries overwrite earlier ones of the same name. Initialisers come last, so their
        // actual dimensions win over a declaration in the input list.
        for (const auto* list : {&graph.input(), &graph.value_info(), &graph.output()})
            for (const auto& info : *list) tensors_[info.name()] = tensor_of(info);
        for (const auto& init : graph.initializer()) {
            OnnxTensor t{init.name(), init.data_type(), {init.dims().begin(), init.dims().end()}, true};
            tensors_[init.name()] = t;
            initialisers_[init.name()] = &init;
        }
    }

    OnnxTensor tensor(const std::string& name) const {
        const auto it = tensors_.find(name);
        // An unknown name yields a tensor without type or shape, which simply fails the shape
        // tests, so callers need no null check.
        return it == tensors_.end() ? OnnxTensor{name, 0, {}, false} : it->second;
    }
    const onnx::NodeProto* producer(const std::string& name) const {
        const auto it = producer_.find(name);
        return it == producer_.end() ? nullptr : it->second;
    }

    // Every tensor `root` is computed from, itself included.
    std::set<std::string> ancestors(const std::string& root) const {
        std::set<std::string> seen{root};
        std::vector<std::string> pending{root};
        // insert reports whether a name is new, so each tensor is queued once. Branches that join
        // again are walked a single time.
        while (!pending.empty()) {
            const std::string name = std::move(pending.back());
            pending.pop_back();
            if (const auto* node = producer(name)) {
                // ONNX marks an omitted optional input with an empty name, which is not a tensor
                // to follow.
                for (const auto& in : node->input())
                    if (!in.empty() && seen.insert(in).second) pending.push_back(in);
            }
        }
        return seen;
    }

    // The values of a constant tensor (an initialiser or a Constant node's), if it is one.
    std::optional<std::vector<float>> constant(const std::string& name) const {
        const onnx::TensorProto* value = nullptr;
        if (const auto it = initialisers_.find(name); it != initialisers_.end()) value = it->second;
        if (const auto* node = producer(name); node && node->op_type() == "Constant") {
            for (const auto& a : node->attribute())
                if (a.name() == "value" && a.has_t()) value = &a.t();
        }
        // Only float data is read. Half-precision constants still qualify, because the conversion
        // to float has run before the index is built.
        if (!value || value->data_type() != onnx::TensorProto::FLOAT) return std::nullopt;
        return onnx::ParseData<float>(value);
    }

    const onnx::GraphProto& graph() const { return graph_; }

private:
    const onnx::GraphProto& graph_;
    std::map<std::string, const onnx::NodeProto*> producer_;
    std::map<std::string, OnnxTensor> tensors_;
    std::map<std::string, const onnx::TensorProto*> initialisers_;
};

// The grid of a per-scale tensor of `values` floats per cell, in one of the given layouts, or 0.
int64_t grid_of(const OnnxTensor& t, int64_t values, bool flattened_too) {
    // With values = 4, 1 x 4 x 80 x 80 gives 80, and the flattened 1 x 1 x 4 x 1600 gives 40, as
    // 1600 is 40 x 40. No grid is 0, so 0 is free to mean no match.
    for (const int64_t g : kGrids) {
        if (t.shape == std::vector<int64_t>{1, values, g, g}) return g;
        if (flattened_too &&
            (t.shape == std::vector<int64_t>{1, 1, values, g * g} || t.shape == std::vector<int64_t>{1, values, g * g}))
            return g;
    }
    return 0;
}

struct Head {
    // Each grid keeps a list and not a single tensor, so that two candidates for the same grid
    // show up and can be refused instead of one silently replacing the other.
    std::map<int64_t, std::vector<OnnxTensor>> scores, distances;  // by grid
    std::vector<OnnxTensor> found_scores, found_distances;         // every candidate, for messages
    bool dfl = false;
};

// The sigmoid outputs and convolution outputs of per-scale shape that the output is computed from.
Head find_head(const GraphIndex& index, const std::set<std::string>& feeding) {
    Head head;
    for (const auto& node : index.graph().node()) {
        // Tensors that do not feed the output are skipped, so an auxiliary branch of the same
        // shape cannot be mistaken for the head.
        if (node.output_size() != 1 || !feeding.contains(node.output(0))) continue;
        const OnnxTensor t = index.tensor(node.output(0));
        // A square multi-channel map is recorded as a candidate even when its size is wrong. A
        // network with 20 classes, 1 x 20 x 80 x 80, gets no grid but is still named in the error
        // message.
        if (node.op_type() == "Sigmoid" && t.has_shape && t.shape.size() == 4 && t.shape[1] != 1 &&
            t.shape[2] == t.shape[3]) {
            head.found_scores.push_back(t);
            if (const int64_t g = grid_of(t, yolo::kClasses, false)) head.scores[g].push_back(t);
        }
        if (node.op_type() == "Conv" && t.has_shape) {
            if (const int64_t g = grid_of(t, yolo::kBoxValues, true)) {
                head.found_distances.push_back(t);
                head.distances[g].push_back(t);
                // Input 1 of a Conv is its weight, which ONNX requires and the checker has already
                // verified, so the access is in range.
                const OnnxTensor weight = index.tensor(node.input(1));
                // Dimension 1 of the weight is the number of input channels per group, so 17 there
                // marks the convolution that folds the bins into one distance. The flag affects
                // only the wording of the returned note.
                head.dfl |= weight.shape.size() == 4 && weight.shape[1] == kDflBins;
            }
        }
    }
    return head;
}

// Whether a Concat the output is computed from takes a constant column of ones, one per anchor.
bool has_objectness_ones(const GraphIndex& index, const std::set<std::string>& feeding) {
    for (const auto& node : index.graph().node()) {
        if (node.op_type() != "Concat" || !feeding.contains(node.output(0))) continue;
        for (const auto& in : node.input()) {
            // Only the number of values is compared, not the layout, so 1 x 8400 x 1 and a flat
            // 8400 both qualify.
            const auto values = index.constant(in);
            if (values && values->size() == static_cast<size_t>(yolo::kAnchors) &&
                std::all_of(values->begin(), values->end(), [](float v) { return v == 1.0f; }))
                return true;
        }
    }
    return false;
}

// A tensor name the graph does not use yet.
std::string fresh_name(const onnx::GraphProto& graph, const std::string& stem) {
    // The name returned is not reserved: it has to be put into the graph before the next call, or
    // that call may return it again. If "a/grid" is taken, "a/grid_1" is tried next.
    std::set<std::string> used;
    for (const auto& node : graph.node()) used.insert(node.output().begin(), node.output().end());
    for (const auto& init : graph.initializer()) used.insert(init.name());
    for (const auto& input : graph.input()) used.insert(input.name());
    std::string name = stem;
    for (int k = 1; used.contains(name); ++k) name = stem + "_" + std::to_string(k);
    return name;
}

// `name` as 1 x values x g x g: itself, or a Reshape appended to the graph.
std::string as_grid(onnx::GraphProto& graph, const OnnxTensor& t, int64_t values, int64_t g) {
    const std::vector<int64_t> shape{1, values, g, g};
    if (t.shape == shape) return t.name;
    // Reshape takes its target shape as a second input of type INT64, hence the initialiser. For g
    // = 80 it turns 1 x 1 x 4 x 6400 into 1 x 4 x 80 x 80, both 25,600 values.
    auto* dims = graph.add_initializer();
    dims->set_name(fresh_name(graph, t.name + "/grid_shape"));
    dims->set_data_type(onnx::TensorProto::INT64);
    dims->add_dims(4);
    for (const int64_t e : shape) dims->add_int64_data(e);
    const std::string out = fresh_name(graph, t.name + "/grid");
    // Appending at the end keeps the order ONNX demands, producers before consumers, because the
    // node that makes t is already in the list.
    auto* node = graph.add_node();
    node->set_op_type("Reshape");
    node->set_name(out);
    node->add_input(t.name);
    node->add_input(dims->name());
    node->add_output(out);
    return out;
}

// Keeps only the nodes, initialisers and inputs the graph's outputs need; the value infos are
// dropped (they described the old graph). Returns the number of nodes removed.
int prune(onnx::GraphProto& graph) {
    std::set<std::string> needed;
    for (const auto& out : graph.output()) needed.insert(out.name());
    std::vector<onnx::NodeProto> kept;
    // Walking backwards makes one pass enough: nodes are listed in topological order, so all
    // consumers of a node have added their inputs to `needed` by the time it is reached.
    for (int i = graph.node_size() - 1; i >= 0; --i) {
        const auto& node = graph.node(i);
        if (std::none_of(node.output().begin(), node.output().end(),
                         [&](const std::string& o) { return needed.contains(o); }))
            continue;
        needed.insert(node.input().begin(), node.input().end());
        kept.push_back(node);
    }
    const int removed = graph.node_size() - static_cast<int>(kept.size());
    graph.clear_node();
    // `kept` was filled from the last node to the first, so it is read in reverse to restore the
    // topological order.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) *graph.add_node() = std::move(*it);
    auto keep_needed = [&](auto* field) {
        field->erase(std::remove_if(field->begin(), field->end(),
                                    [&](const auto& item) { return !needed.contains(item.name()); }),
                     field->end());
    };
    keep_needed(graph.mutable_initializer());
    keep_needed(graph.mutable_input());
    graph.clear_value_info();
    return removed;
}

}  // namespace

std::optional<std::string> rewrite_standard_export(onnx::ModelProto& model, std::string* error) {
    auto fail = [error](const std::string& reason) -> std::optional<std::string> {
        *error = reason;
        return std::nullopt;
    };
    // This comes first so that the checks, shape inference and the constant lookup all work on
    // float tensors only.
    const bool was_float16 = convert_float16_to_float32(model);
    try {
        onnx::checker::check_model(model);
        // Writes the inferred shapes into the model's value infos, where GraphIndex picks up the
        // intermediate tensors.
        onnx::shape_inference::InferShapes(model);
    } catch (const std::exception& e) {
        return fail("the network fails the ONNX checks: " + first_line(e.what()));
    }
    onnx::GraphProto& graph = *model.mutable_graph();
    // The caller must make sure there is an output; prepare_network calls this only for networks
    // with exactly one.
    const OnnxTensor output = tensor_of(graph.output(0));
    if (output.element_type != kOnnxFloat || output.shape != kExportShape) {
        return fail("the network's one output '" + output.name + "' is " + describe(output) + "; the decoder needs " +
                    kExpectedOutputs + " or six float outputs");
    }

    const GraphIndex index(graph);
    const std::set<std::string> feeding = index.ancestors(output.name);
    // Head holds copies of the tensor descriptions, so it stays valid while the graph is edited
    // below.
    const Head head = find_head(index, feeding);
    const bool complete = std::all_of(kGrids.begin(), kGrids.end(), [&](int64_t g) {
        return head.scores.contains(g) && head.scores.at(g).size() == 1 && head.distances.contains(g) &&
               head.distances.at(g).size() == 1;
    });
    // The totals catch extra candidates that match no grid. Three proper score maps plus a sigmoid
    // of 1 x 256 x 20 x 20 pass the per-grid test, but make four found scores and are refused.
    if (!complete || head.found_scores.size() != kGrids.size() || head.found_distances.size() != kGrids.size()) {
        return fail("output '" + output.name + "' is computed from sigmoid outputs " + quoted_list(head.found_scores) +
                    " and per-scale box convolutions " + quoted_list(head.found_distances) + "; expected " +
                    kExpectedTail);
    }
    // The six new outputs carry no objectness, so that column can be dropped only when it is
    // constantly one.
    if (!has_objectness_ones(index, feeding)) {
        return fail("output '" + output.name +
                    "' has no constant column of 8400 ones (objectness) among its inputs; expected the YOLOv6 "
                    "decode tail's concatenation of boxes, ones and class scores");
    }

    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs;
    std::string distances, scores;
    const int nodes_before = graph.node_size();
    // Distances for grids 80, 40 and 20 come first and the scores follow in the same order,
    // matching kOutputCounts in model_directory.cpp.
    for (const int64_t g : kGrids) {
        const OnnxTensor& d = head.distances.at(g).front();
        outputs.emplace_back(as_grid(graph, d, yolo::kBoxValues, g), std::vector<int64_t>{1, yolo::kBoxValues, g, g});
        distances += (distances.empty() ? "'" : ", '") + d.name + "'";
    }
    for (const int64_t g : kGrids) {
        const OnnxTensor& s = head.scores.at(g).front();
        outputs.emplace_back(s.name, s.shape);
        scores += (scores.empty() ? "'" : ", '") + s.name + "'";
    }
    const int added = graph.node_size() - nodes_before;  // the Reshapes to grid form
    // The outputs must be replaced before prune runs, since prune starts from them; with the old
    // output still listed, the whole decode tail would count as needed.
    graph.clear_output();
    for (const auto& [name, shape] : outputs) {
        auto* info = graph.add_output();
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        // Each output states its full shape, because prepare_network matches outputs by element
        // count and rejects open extents.
        for (const int64_t e : shape) type->mutable_shape()->add_dim()->set_dim_value(e);
    }
    const int dropped = prune(graph) - added;
    try {
        // Checks the edited graph once more, so a broken rewrite is reported here and is never
        // stored.
        onnx::checker::check_model(model);
    } catch (const std::exception& e) {
        return fail("the rewritten network fails the ONNX checks: " + first_line(e.what()));
    }
    return "standard single-output export: outputs are now the box distances " + distances + " and the class scores " +
           scores + " (grids 80, 40, 20), " + std::to_string(dropped) + " decode-tail nodes dropped" +
           (head.dfl ? ", distances taken after the DFL projection (17 bins)" : "") +
           (was_float16 ? ", float16 converted to float32" : "");
}

}  // namespace model_tool
