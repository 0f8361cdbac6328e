/*
 * Runs a model's network on the CPU through OpenCV DNN behind fixed, typed input and output
 * tensors. The constructor allocates those tensors from the parsed graph description,
 * load_params() reads the network and tries it once, and run() is refused until such a load has
 * succeeded. Each pass turns the inputs into float32 blobs, feeds them by name, fetches the
 * outputs by name and converts them back to their declared element types. The tensors keep their
 * addresses between runs, so a pointer from input() or output() sees new contents after the next
 * pass.
 */
#include "platform/graph_runtime/oplib/executor.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/graph_runtime/oplib/accelerator_area.h"
#include "platform/simcore/sim_device.h"

namespace oplib {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// The longest text is "0x" plus 16 digits and the terminator, 19 bytes, so the buffer always
// suffices.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// The negative test comes before the cast, since -1 as size_t would be a huge index. The returned
// pointer stays owned by the HostTensor.
DLTensor* tensor_at(std::vector<std::unique_ptr<HostTensor>>& tensors, int64_t index, const char* function) {
    if (index < 0 || static_cast<size_t>(index) >= tensors.size()) {
        fail(std::string(function) + ": index " + std::to_string(index) + " out of range (the graph has " +
             std::to_string(tensors.size()) + ")");
    }
    return tensors[static_cast<size_t>(index)]->dl_tensor();
}

std::string dtype_text(DLDataType t) {
    return "type code " + std::to_string(t.code) + " with " + std::to_string(t.bits) + " bits x " +
           std::to_string(t.lanes);
}

// A float32 view (or converted copy in `scratch`) of a host tensor, shaped as the network expects.
cv::Mat as_float_blob(HostTensor& tensor, cv::Mat& scratch) {
    const auto& shape = tensor.description().shape;
    std::vector<int> sizes(shape.begin(), shape.end());
    // A scalar has an empty shape; it is fed as a one-element, one-dimensional blob.
    if (sizes.empty()) sizes.push_back(1);
    const int dims = static_cast<int>(sizes.size());
    switch (tensor.description().type) {
        case graph::ElementType::kFloat32:
            // Wraps the tensor's own memory without a copy, so the blob is valid only while the
            // tensor lives, and scratch stays unused.
            return cv::Mat(dims, sizes.data(), CV_32F, tensor.data());
        case graph::ElementType::kFloat16:
            cv::Mat(dims, sizes.data(), CV_16F, tensor.data()).convertTo(scratch, CV_32F);
            break;
        case graph::ElementType::kInt64: {
            scratch.create(dims, sizes.data(), CV_32F);
            const auto* source = static_cast<const int64_t*>(tensor.data());
            auto* destination = scratch.ptr<float>();
            // float32 holds integers exactly only up to 2^24 in magnitude: 16777217 becomes
            // 16777216.
            for (size_t i = 0; i < tensor.count(); ++i) destination[i] = static_cast<float>(source[i]);
            break;
        }
    }
    return scratch;
}

// Stores a network result in the output's declared element type.
void store(const cv::Mat& result, HostTensor& output) {
    // reshape() to a single row needs contiguous memory, so a result with gaps is cloned first.
    // The reshape also folds channels into columns, giving one plain run of values.
    const cv::Mat flat = result.isContinuous() ? result.reshape(1, 1) : result.clone().reshape(1, 1);
    const int count = static_cast<int>(output.count());
    switch (output.description().type) {
        case graph::ElementType::kFloat32:
            // Copies the output's declared byte count, which relies on forward() having checked
            // that the result is float32 with exactly that many elements.
            std::memcpy(output.data(), flat.ptr(), output.bytes());
            break;
        case graph::ElementType::kFloat16: {
            // Writes float16 bit patterns straight into the output (same size and type: no reallocation).
            cv::Mat destination(1, count, CV_16F, output.data());
            flat.convertTo(destination, CV_16F);
            break;
        }
        case graph::ElementType::kInt64: {
            const auto* source = flat.ptr<float>();
            auto* destination = static_cast<int64_t*>(output.data());
            // Rounds to the nearest integer, halves away from zero: 2.5 becomes 3 and -2.5 becomes
            // -3, where a bare cast would cut 2.9 down to 2.
            for (int i = 0; i < count; ++i) destination[i] = static_cast<int64_t>(std::llround(source[i]));
            break;
        }
    }
}

}  // namespace

Executor::Executor(const std::string& graph_json, int32_t device_type, int32_t device_id) {
    std::string error;
    auto graph = graph::parse_graph(graph_json, &error);
    if (!graph) fail(error);
    graph_ = std::move(*graph);
    if (device_type != kCpuDevice && device_type != kAcceleratorDevice) {
        fail("graph executor: unsupported device type " + std::to_string(device_type) + " (1 = CPU, 36 = accelerator)");
    }
    // The restriction is one-way: a graph built for the accelerator may still be opened on the CPU
    // device.
    if (device_type == kAcceleratorDevice && !graph_.on_accelerator()) {
        fail("deploy.json: target \"" + graph_.target + "\" cannot run on the accelerator (device type 36)");
    }
    if (device_id != 0) fail("graph executor: no device with id " + std::to_string(device_id));
    for (const auto& d : graph_.inputs) inputs_.push_back(std::make_unique<HostTensor>(d));
    for (const auto& d : graph_.outputs) {
        outputs_.push_back(std::make_unique<HostTensor>(d));
        // Kept in the same order as outputs_, because forward() matches network results to tensors
        // by position.
        output_names_.push_back(d.name);
    }
}

DLTensor* Executor::input(int64_t index) {
    return tensor_at(inputs_, index, "get_input");
}

DLTensor* Executor::output(int64_t index) {
    return tensor_at(outputs_, index, "get_output");
}

// All checks come before the copy, so a rejected tensor leaves the previous input contents in
// place.
void Executor::set_input(int64_t index, const DLTensor* source) {
    DLTensor* target = tensor_at(inputs_, index, "set_input");
    HostTensor& tensor = *inputs_[static_cast<size_t>(index)];
    const std::string which = "set_input: input " + std::to_string(index) + " '" + tensor.description().name + "'";
    if (!source || !source->data) fail(which + ": no tensor data given");
    if (source->device.device_type != kDLCPU) fail(which + ": the tensor is not in host memory");
    const DLDataType want = target->dtype;
    if (source->dtype.code != want.code || source->dtype.bits != want.bits || source->dtype.lanes != want.lanes) {
        fail(which + " is " + std::string(graph::type_name(tensor.description().type)) + ", got " +
             dtype_text(source->dtype));
    }
    const std::vector<int64_t> shape(source->shape, source->shape + source->ndim);
    // Shapes must match dimension by dimension; {1, 6} is refused for {2, 3} although both hold
    // six elements.
    if (shape != tensor.description().shape) {
        fail(which + " has shape " + graph::shape_text(tensor.description().shape) + ", got " +
             graph::shape_text(shape));
    }
    // Any non-null strides are refused, even ones describing a packed layout, because the copy
    // below assumes contiguous elements.
    if (source->strides) fail(which + ": strided tensors are not supported");
    // DLPack places the first element byte_offset bytes after data. The length comes from this
    // tensor's own description, which the type and shape checks have shown to match the source.
    std::memcpy(tensor.data(), static_cast<const char*>(source->data) + source->byte_offset, tensor.bytes());
}

void Executor::load_params(const char* bytes, size_t size) {
    try {
        net_ = cv::dnn::readNetFromONNX(bytes, size);
    } catch (const cv::Exception& e) {
        fail("deploy.params: not a readable ONNX network (" + e.err + ")");
    }
    if (net_.empty()) fail("deploy.params: not a readable ONNX network (empty network)");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One trial run now, so that a network that does not match deploy.json fails while loading
    // rather than on the first frame.
    forward("deploy.params: the network does not match deploy.json: ");
    // Set last, so on a fresh executor a failed load keeps run() refusing. The trial pass used
    // whatever the inputs held and has already written to the outputs.
    params_loaded_ = true;
}

void Executor::run() {
    if (!params_loaded_) fail("run: no parameters loaded (load_params was not called or failed)");
    // VISICAM_SIM_FAULT=run: the accelerator fails a run, so that tests reach the callers' handling.
    if (sim::fault("run")) fail("run: the accelerator reported a failure");
    forward("run: ");
}

void Executor::forward(const char* failure_prefix) {
    try {
        // One slot per input keeps each converted copy alive until the network has run.
        std::vector<cv::Mat> scratch(inputs_.size());
        for (size_t i = 0; i < inputs_.size(); ++i) {
            net_.setInput(as_float_blob(*inputs_[i], scratch[i]), inputs_[i]->description().name);
        }
        // Asking by name makes the results arrive in the order of outputs_, whatever order the
        // network itself has.
        net_.forward(network_outputs_, output_names_);
    } catch (const cv::Exception& e) {
        fail(failure_prefix + e.err);
    }
    if (network_outputs_.size() != outputs_.size()) {
        fail(failure_prefix + std::string("the network gave ") + std::to_string(network_outputs_.size()) +
             " outputs, deploy.json declares " + std::to_string(outputs_.size()));
    }
    for (size_t i = 0; i < outputs_.size(); ++i) {
        const cv::Mat& result = network_outputs_[i];
        // total() does not count channels, hence the product. Only the element count is compared,
        // so a {10, 1} result is accepted for a declared {1, 10}. Outputs are stored as they pass,
        // so a mismatch at a later one leaves the earlier ones already updated.
        if (result.depth() != CV_32F ||
            result.total() * static_cast<size_t>(result.channels()) != outputs_[i]->count()) {
            fail(failure_prefix + std::string("output '") + output_names_[i] + "' has " +
                 std::to_string(result.total() * static_cast<size_t>(result.channels())) +
                 " elements, deploy.json declares " + std::to_string(outputs_[i]->count()) + " " +
                 graph::shape_text(outputs_[i]->description().shape));
        }
        store(result, *outputs_[i]);
    }
}

// Only validates the region and stores nothing. With the area 0x180000000 + 0x20000000 and a
// memory size of 0x10000000, the highest accepted address is 0x190000000: its offset 0x10000000
// equals the room left over.
void Executor::set_start_address(uint64_t address) {
    const AcceleratorArea area = accelerator_area();
    if (!area.contains(address, graph_.memory_size)) {
        fail("set_start_address: the model's region " + hex(address) + " + " + hex(graph_.memory_size) +
             " lies outside the accelerator area " + hex(area.address) + " + " + hex(area.size));
    }
}

}  // namespace oplib
