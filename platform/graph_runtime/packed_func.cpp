/*
 * Unpacks tagged values and runs the calls that carry them: a function body receives TVMArgs,
 * reads arguments by checked index, converts them and fills a TVMRetValue. Bad indexes, oversized
 * integers and empty functions end in LOG(FATAL).
 */
#include "tvm/runtime/packed_func.h"

#include <limits>

namespace tvm::runtime {

int TVMValue::type_code() const {
    // Indexed by the variant's alternative number, so the order here must follow the order of the
    // alternatives in value_.
    static constexpr int codes[] = {kTVMNullptr,       kDLInt,          kTVMStr, kTVMBytes, kTVMDLTensorHandle,
                                    kTVMNDArrayHandle, kTVMModuleHandle};
    return codes[value_.index()];
}

DLTensor* TVMValue::AsDLTensor() const {
    if (const auto* handle = std::get_if<DLTensor*>(&value_)) return *handle;
    // The callee only reads through the handle; the NDArray keeps the memory alive.
    return const_cast<DLTensor*>(&*get<NDArray>("tensor handle"));
}

TVMValue::operator int() const {
    const int64_t value = AsInt64();
    // Tested in 64 bits, since the cast below would drop the high bits unnoticed.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        LOG(FATAL) << "integer value " << value << " does not fit an int";
    }
    return static_cast<int>(value);
}

const TVMValue& TVMArgs::operator[](int index) const {
    if (index < 0 || index >= size()) {
        LOG(FATAL) << "argument " << index << " requested, but the function got " << size();
    }
    return values_[static_cast<size_t>(index)];
}

TVMRetValue PackedFunc::CallPacked(TVMArgs args) const {
    if (!body_) LOG(FATAL) << "call of an empty PackedFunc";
    TVMRetValue result;
    body_(args, &result);
    return result;
}

}  // namespace tvm::runtime
