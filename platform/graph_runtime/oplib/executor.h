// One graph executor of the operator library: the graph description, the network of
// "deploy.params" run by OpenCV DNN on the CPU, and the input and output tensors it owns.
// Every failure is thrown as std::runtime_error with a message that names what is wrong.
// Not thread-safe: one caller at a time (the model runtime wrapper calls it from one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "platform/graph_runtime/graph_description.h"
#include "platform/graph_runtime/oplib/host_tensor.h"

namespace oplib {

inline constexpr int32_t kCpuDevice = 1;
inline constexpr int32_t kAcceleratorDevice = 36;

class Executor {
public:
    Executor(const std::string& graph_json, int32_t device_type, int32_t device_id);

    bool on_accelerator_target() const { return graph_.on_accelerator(); }
    size_t num_inputs() const { return inputs_.size(); }
    size_t num_outputs() const { return outputs_.size(); }

    DLTensor* input(int64_t index);
    DLTensor* output(int64_t index);
    void set_input(int64_t index, const DLTensor* source);
    void load_params(const char* bytes, size_t size);
    void run();
    void set_start_address(uint64_t address);

private:
    // Feeds the inputs to the network, runs it and stores the outputs in their declared types.
    void forward(const char* failure_prefix);

    graph::GraphDescription graph_;
    std::vector<std::unique_ptr<HostTensor>> inputs_;
    std::vector<std::unique_ptr<HostTensor>> outputs_;
    std::vector<cv::String> output_names_;
    cv::dnn::Net net_;
    bool params_loaded_ = false;
    std::vector<cv::Mat> network_outputs_;  // reused between runs
};

}  // namespace oplib
