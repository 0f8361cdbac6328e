// Packed functions: type-erased callables whose arguments and result are typed values.
#pragma once

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tvm/runtime/logging.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/ndarray.h"

namespace tvm::runtime {

// Raw bytes passed by reference for the length of a call.
struct TVMByteArray {
    const char* data = nullptr;
    size_t size = 0;
};

// Type codes of the calling convention (the subset this runtime passes).
enum TVMArgTypeCode : int {
    kDLInt = 0,
    kTVMNullptr = 4,
    kTVMDLTensorHandle = 7,
    kTVMModuleHandle = 9,
    kTVMStr = 11,
    kTVMBytes = 12,
    kTVMNDArrayHandle = 13,
};

// One argument or result. Integers are 64-bit; an unsigned value above the largest signed 64-bit
// integer is refused with the runtime's error.
class TVMValue {
public:
    TVMValue() = default;
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    TVMValue(T value) : value_(checked_int64(value)) {}  // NOLINT: implicit like the calling convention
    TVMValue(std::string value) : value_(std::move(value)) {}
    TVMValue(const char* value) : value_(std::string(value)) {}
    TVMValue(TVMByteArray value) : value_(value) {}
    TVMValue(DLTensor* value) : value_(value) {}
    TVMValue(NDArray value) : value_(std::move(value)) {}
    TVMValue(Module value) : value_(std::move(value)) {}

    int type_code() const;

    int64_t AsInt64() const { return get<int64_t>("int"); }
    const std::string& AsString() const { return get<std::string>("str"); }
    TVMByteArray AsBytes() const { return get<TVMByteArray>("bytes"); }
    Module AsModule() const { return get<Module>("module"); }
    NDArray AsNDArray() const { return get<NDArray>("NDArray"); }
    // A tensor handle, or the tensor of an NDArray.
    DLTensor* AsDLTensor() const;

    operator int64_t() const { return AsInt64(); }
    operator int() const;
    operator std::string() const { return AsString(); }
    operator TVMByteArray() const { return AsBytes(); }
    operator Module() const { return AsModule(); }
    operator NDArray() const { return AsNDArray(); }
    operator DLTensor*() const { return AsDLTensor(); }

private:
    template <typename T>
    static int64_t checked_int64(T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
            if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) {
                LOG(FATAL) << "integer value " << value << " does not fit a signed 64-bit argument";
            }
        }
        return static_cast<int64_t>(value);
    }

    template <typename T>
    const T& get(const char* wanted) const {
        if (const T* v = std::get_if<T>(&value_)) return *v;
        LOG(FATAL) << "expected " << wanted << " but got type code " << type_code();
    }

    std::variant<std::monostate, int64_t, std::string, TVMByteArray, DLTensor*, NDArray, Module> value_;
};

using TVMArgValue = TVMValue;
using TVMRetValue = TVMValue;

class TVMArgs {
public:
    explicit TVMArgs(const std::vector<TVMValue>& values) : values_(values) {}
    int size() const { return static_cast<int>(values_.size()); }
    // Raises when the function was called with fewer arguments.
    const TVMValue& operator[](int index) const;

private:
    const std::vector<TVMValue>& values_;
};

class PackedFunc {
public:
    using Body = std::function<void(TVMArgs args, TVMRetValue* result)>;

    PackedFunc() = default;
    PackedFunc(std::nullptr_t) {}  // NOLINT: an empty function compares equal to nullptr
    explicit PackedFunc(Body body) : body_(std::move(body)) {}

    template <typename... Args>
    TVMRetValue operator()(Args&&... args) const {
        const std::vector<TVMValue> values{TVMValue(std::forward<Args>(args))...};
        return CallPacked(TVMArgs(values));
    }
    TVMRetValue CallPacked(TVMArgs args) const;

    explicit operator bool() const { return static_cast<bool>(body_); }
    friend bool operator==(const PackedFunc& f, std::nullptr_t) { return !f.body_; }

private:
    Body body_;
};

}  // namespace tvm::runtime
