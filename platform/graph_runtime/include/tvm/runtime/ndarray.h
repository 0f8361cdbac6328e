// A reference-counted tensor: a DLPack description plus whatever keeps its memory alive.
#pragma once

#include <dlpack/dlpack.h>

#include <memory>

namespace tvm::runtime {

class NDArray {
public:
    NDArray() = default;
    // A view of `tensor`, valid while `owner` lives (the owner holds the memory).
    static NDArray View(const DLTensor& tensor, std::shared_ptr<const void> owner) {
        NDArray array;
        array.data_ = std::make_shared<const Container>(Container{tensor, std::move(owner)});
        return array;
    }

    bool defined() const { return data_ != nullptr; }
    const DLTensor* operator->() const { return &data_->tensor; }
    const DLTensor& operator*() const { return data_->tensor; }

private:
    struct Container {
        DLTensor tensor;
        std::shared_ptr<const void> owner;
    };
    std::shared_ptr<const Container> data_;
};

}  // namespace tvm::runtime
