// A loaded operator library: the shared object and its table of C entry points.
#pragma once

#include <string>

#include "platform/graph_runtime/operator_library_abi.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/packed_func.h"

namespace tvm::runtime {

class LibraryModule final : public ModuleNode {
public:
    // Raises the runtime's error naming the file when it is not a loadable operator library.
    explicit LibraryModule(const std::string& path);
    ~LibraryModule() override;
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;

    const char* type_key() const override { return "library"; }
    // An operator library offers its functions through the executors made from it.
    PackedFunc GetFunction(const std::string&) override { return PackedFunc(); }

    const VcOperatorLibrary& entry_points() const { return *library_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    const VcOperatorLibrary* library_ = nullptr;
};

}  // namespace tvm::runtime
