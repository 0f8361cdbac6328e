// The global functions every runtime offers, registered by the registry on first use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tvm/runtime/packed_func.h"

namespace tvm::runtime {

std::vector<std::pair<std::string, PackedFunc>> builtin_functions();

}  // namespace tvm::runtime
