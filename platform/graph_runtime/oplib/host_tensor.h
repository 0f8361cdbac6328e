// A tensor in host memory owned by the executor, described for DLPack. Not copyable or movable:
// the DLTensor points into the object itself.
#pragma once

#include <dlpack/dlpack.h>

#include <memory>

#include "platform/graph_runtime/graph_description.h"

namespace oplib {

class HostTensor {
public:
    explicit HostTensor(graph::TensorDescription description)
        : description_(std::move(description)),
          count_(graph::element_count(description_.shape)),
          storage_(std::make_unique<double[]>((count_ * graph::element_size(description_.type) + 7) / 8)) {
        tensor_.data = storage_.get();
        tensor_.device = DLDevice{kDLCPU, 0};
        tensor_.ndim = static_cast<int32_t>(description_.shape.size());
        tensor_.dtype = graph::dl_type(description_.type);
        tensor_.shape = description_.shape.data();
        tensor_.strides = nullptr;
        tensor_.byte_offset = 0;
    }
    HostTensor(const HostTensor&) = delete;
    HostTensor& operator=(const HostTensor&) = delete;

    const graph::TensorDescription& description() const { return description_; }
    size_t count() const { return count_; }
    size_t bytes() const { return count_ * graph::element_size(description_.type); }
    void* data() { return storage_.get(); }
    const void* data() const { return storage_.get(); }
    DLTensor* dl_tensor() { return &tensor_; }

private:
    graph::TensorDescription description_;
    size_t count_;
    std::unique_ptr<double[]> storage_;  // double: 8-byte alignment for every element type
    DLTensor tensor_{};
};

}  // namespace oplib
