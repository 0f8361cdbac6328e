/*
 * Drives a compiled model through the TVM graph executor, whose operations are packed functions
 * looked up by name. LoadModel has to come first: it creates the executor module that the other
 * methods call into, and settles which device it runs on. After that a cycle is SetInput, Run,
 * GetOutput, with the tensors themselves living in the executor. Shapes and element types are read
 * from the executor's own tensors at each call, so nothing about the model is cached here.
 */
#include "apps/LumoTarvoRuntimeWrapper.h"

#include <dlpack/dlpack.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int32_t kCpuDeviceType = 1;
constexpr int32_t kAcceleratorDeviceType = 36;

// Both code and width must match, so a 32-bit integer or an 8-bit type comes out as OTHER. The
// lane count is not looked at.
TensorDataType data_type_of(const DLDataType& type) {
    if (type.code == kDLFloat && type.bits == 32) return FP32;
    if (type.code == kDLFloat && type.bits == 16) return FP16;
    if (type.code == kDLInt && type.bits == 64) return INT64;
    return OTHER;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A missing executor function is the runtime's error, not a call through an empty function.
const tvm::runtime::PackedFunc& required(const tvm::runtime::PackedFunc& function, const char* name) {
    // LOG(FATAL) throws, so the return is reached only with a callable function.
    if (function == nullptr) LOG(FATAL) << "the graph executor has no function \"" << name << "\"";
    return function;
}

// Declared without a general definition: a new element type for SetInput needs its own
// specialisation here and an explicit instantiation below.
template <typename T>
constexpr DLDataType dl_type_of();
template <>
constexpr DLDataType dl_type_of<float>() {
    return DLDataType{kDLFloat, 32, 1};
}

}  // namespace

// Starts out aimed at accelerator 0; LoadModel may change the type to CPU before the executor is
// created.
LumoTarvoRuntimeWrapper::LumoTarvoRuntimeWrapper() : device{kAcceleratorDeviceType, 0} {}

LumoTarvoRuntimeWrapper::~LumoTarvoRuntimeWrapper() = default;

bool LumoTarvoRuntimeWrapper::LoadModel(const std::string& model_dir, unsigned long start_address) {
    LOG(INFO) << "Loading json data...";
    const std::string json_data = read_text(model_dir + "/deploy.json");

    // The graph's text decides the device: without "tarvo" anywhere in it, the model runs on the
    // CPU. This must precede the create call, which takes the device type. The switch is not
    // undone by a later LoadModel on the same object.
    if (json_data.find("tarvo") == std::string::npos && device.device_type != kCpuDeviceType) {
        LOG(INFO) << "try as CPU Only";
        device.device_type = kCpuDeviceType;
    }

    LOG(INFO) << "Loading runtime module...";
    const tvm::runtime::Module module = tvm::runtime::Module::LoadFromFile(model_dir + "/deploy.so", "");

    // Registry::Get returns a null pointer for an unregistered name, which is the case when the
    // linked runtime lacks the debug executor.
    const tvm::runtime::PackedFunc* create = tvm::runtime::Registry::Get("tvm.graph_executor_debug.create");
    if (create == nullptr) LOG(FATAL) << "the runtime has no tvm.graph_executor_debug.create";
    executor = (*create)(json_data, module, device.device_type, device.device_id);

    LOG(INFO) << "Loading parameters...";
    const tvm::runtime::PackedFunc load_params = executor.GetFunction("load_params", false);
    const std::string params_path = model_dir + "/deploy.params";
    std::ifstream params_file(params_path, std::ios::binary);
    if (!params_file) LOG(FATAL) << "unable to open file " << params_path;
    params_file.seekg(0, std::ios::end);
    const std::streamoff end = params_file.tellg();
    params_file.seekg(0, std::ios::beg);
    // The length is a 32-bit count; a longer file (or a directory) would be read only in part.
    if (end < 0 || end > std::streamoff{UINT32_MAX}) LOG(FATAL) << "error occured while reading the file";
    const auto length = static_cast<uint32_t>(end);
    std::vector<char> params(length);
    // Fails when fewer than `length` bytes arrive, so a truncated read never reaches load_params.
    if (!params_file.read(params.data(), static_cast<std::streamsize>(length))) {
        LOG(FATAL) << "error occured while reading the file";
    }
    // TVMByteArray only points at the bytes; `params` has to stay alive until this call returns.
    required(load_params, "load_params")(tvm::runtime::TVMByteArray{params.data(), params.size()});

    // Optional, unlike the functions fetched through required(): an executor without it chooses
    // the placement itself, and start_address then has no effect.
    const tvm::runtime::PackedFunc set_start_address = executor.GetFunction("set_start_address", false);
    if (set_start_address != nullptr) set_start_address(start_address);
    return true;
}

tvm::runtime::PackedFunc LumoTarvoRuntimeWrapper::ExecutorFunction(const char* name) const {
    return required(executor.GetFunction(name, false), name);
}

// Wraps the caller's buffer in a DLTensor that has the input's own shape, so `data` must hold as
// many elements as that shape multiplies out to. The shape is copied to a local vector, which
// outlives the set_input call.
template <typename T>
void LumoTarvoRuntimeWrapper::SetInput(int index, const T* data) {
    const tvm::runtime::NDArray input = ExecutorFunction("get_input")(index);
    std::vector<int64_t> shape(input->shape, input->shape + input->ndim);

    DLTensor tensor{};
    tensor.data = const_cast<T*>(data);  // only read: set_input copies it
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = input->ndim;
    tensor.dtype = dl_type_of<T>();
    tensor.shape = shape.data();
    // In DLPack, null strides mean a dense, row-major tensor.
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
    ExecutorFunction("set_input")(index, &tensor);
}

template void LumoTarvoRuntimeWrapper::SetInput<float>(int index, const float* data);

void LumoTarvoRuntimeWrapper::Run(int freq_index) {
    ExecutorFunction("run")(freq_index);
}

int LumoTarvoRuntimeWrapper::GetNumOutput() {
    return ExecutorFunction("get_num_outputs")();
}

// The element count is the product of the extents: 1 x 255 x 80 x 80 gives 1,632,000. An output
// without dimensions counts as 1, and any zero extent gives 0. The address already includes the
// tensor's byte offset.
std::tuple<TensorDataType, void*, int> LumoTarvoRuntimeWrapper::GetOutput(int index) {
    const tvm::runtime::NDArray output = ExecutorFunction("get_output")(index);
    int64_t count = 1;
    for (int i = 0; i < output->ndim; ++i) count *= output->shape[i];
    return {data_type_of(output->dtype), static_cast<char*>(output->data) + output->byte_offset,
            static_cast<int>(count)};
}

std::vector<int64_t> LumoTarvoRuntimeWrapper::GetInputShape(int index) {
    const tvm::runtime::NDArray input = ExecutorFunction("get_input")(index);
    return std::vector<int64_t>(input->shape, input->shape + input->ndim);
}

TensorDataType LumoTarvoRuntimeWrapper::GetInputDataType(int index) {
    const tvm::runtime::NDArray input = ExecutorFunction("get_input")(index);
    const TensorDataType type = data_type_of(input->dtype);
    return type == INT64 ? OTHER : type;
}
