// The global function registry. The graph executor factory
// "tvm.graph_executor_debug.create" is always present.
#pragma once

#include <string>

#include "tvm/runtime/packed_func.h"

namespace tvm::runtime {

class Registry {
public:
    // The registered function, or nullptr. The pointer stays valid for the process's life.
    static const PackedFunc* Get(const std::string& name);
    // Adds or replaces a global function.
    static void Register(const std::string& name, PackedFunc function);
};

}  // namespace tvm::runtime
