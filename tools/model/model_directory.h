// Writes a complete model directory from an ONNX network: deploy.json, deploy.params (the ONNX
// bytes), deploy.so (the operator library) and the pre-processing bundle in "preprocess/".
// The directory appears whole or not at all: everything is written into a temporary directory
// beside it, which then replaces it.
#pragma once

#include <optional>
#include <string>

#include "platform/graph_runtime/graph_description.h"

namespace model_tool {

struct ModelOptions {
    std::string onnx_path;
    std::string output_dir = "visicam";
    std::string target{graph::kAcceleratorTarget};  // "tarvo" or "cpu"
    graph::ElementType output_type = graph::ElementType::kFloat16;
    std::string operator_library;  // the deploy.so to copy
};

// What the decoder reads, for messages: "six float outputs of 25600, 6400, 1600, 512000, 128000
// and 32000 elements" (postproc/yolo_geometry.h).
std::string required_outputs();

// Returns false with a one-line reason in *error. When the network had to be rewritten (the
// standard single-output export, standard_export.h), *note (if given) gets one line saying how.
bool write_model_directory(const ModelOptions& options, std::string* error, std::string* note = nullptr);

// A network the decoder and the pre-processing can use: its graph description and the ONNX bytes
// to store (the file's own, or its rewrite).
struct PreparedNetwork {
    graph::GraphDescription description;
    std::string onnx_bytes;
    std::string note;  // what the rewrite did; empty when the file is stored as it is
};

// The network checked against what the decoder and the pre-processing can use (a standard
// single-output export rewritten to six outputs first); nullopt with a reason in *error otherwise.
std::optional<PreparedNetwork> prepare_network(std::string onnx_bytes, const ModelOptions& options, std::string* error);

}  // namespace model_tool
