// Writes a complete model directory from an ONNX network: deploy.json, deploy.params (the ONNX
// bytes), deploy.so (the operator library) and the pre-processing bundle in "preprocess/".
// The directory appears whole or not at all: everything is written into a temporary directory
// beside it, which then replaces it.
#pragma once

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

// Returns false with a one-line reason in *error.
bool write_model_directory(const ModelOptions& options, std::string* error);

// The graph description for the network, checked against what the decoder and the
// pre-processing can use; nullopt with a reason in *error otherwise.
std::optional<graph::GraphDescription> describe_network(const std::string& onnx_bytes, const ModelOptions& options,
                                                        std::string* error);

}  // namespace model_tool
