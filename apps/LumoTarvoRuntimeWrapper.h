// The application's only contact with the graph-executor runtime: loads the compiled model from
// the model directory, places it in accelerator memory, feeds the input, runs the network and
// hands out the outputs. Every failure is raised as the runtime's error (tvm::runtime::Error).
// Not thread-safe: after start-up only the inference thread calls it.
#pragma once

#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

// Element type of the runtime's tensors.
enum TensorDataType {
    FP32 = 0,
    FP16 = 1,
    INT64 = 2,
    OTHER = 3,
};

class LumoTarvoRuntimeWrapper {
public:
    LumoTarvoRuntimeWrapper();
    ~LumoTarvoRuntimeWrapper();
    LumoTarvoRuntimeWrapper(const LumoTarvoRuntimeWrapper&) = delete;
    LumoTarvoRuntimeWrapper& operator=(const LumoTarvoRuntimeWrapper&) = delete;

    // Reads model_dir + "/deploy.json", "/deploy.so" and "/deploy.params"; places the model at
    // start_address when the executor offers "set_start_address". Returns true whenever it returns.
    bool LoadModel(const std::string& model_dir, unsigned long start_address);

    // Copies the caller's buffer (the input's whole extent of T) into input `index`.
    template <typename T>
    void SetInput(int index, const T* data);

    // Runs the network once; the outputs can be read as soon as it returns.
    void Run(int freq_index);

    int GetNumOutput();

    // (element type, data address, element count) of output `index`. The data belongs to the
    // executor and is overwritten by the next Run.
    std::tuple<TensorDataType, void*, int> GetOutput(int index);

    // FP32, FP16 or OTHER (a 64-bit integer input is OTHER).
    TensorDataType GetInputDataType(int index);

    // The extents of input `index`, outermost first.
    std::vector<int64_t> GetInputShape(int index);

private:
    // The executor's function `name`; raises the runtime's error when it has none.
    tvm::runtime::PackedFunc ExecutorFunction(const char* name) const;

    // The runtime's device record: DLDevice's layout with plain 32-bit fields, because the
    // accelerator's code 36 lies outside the values of DLPack's DLDeviceType enumeration.
    struct Device {
        int32_t device_type;
        int32_t device_id;
    };
    Device device;
    tvm::runtime::Module executor;
};

extern template void LumoTarvoRuntimeWrapper::SetInput<float>(int index, const float* data);
