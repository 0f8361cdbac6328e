// Reference-counted modules: a loaded operator library, or a graph executor made from one.
#pragma once

#include <memory>
#include <string>

namespace tvm::runtime {

class PackedFunc;

class ModuleNode : public std::enable_shared_from_this<ModuleNode> {
public:
    virtual ~ModuleNode() = default;
    virtual const char* type_key() const = 0;
    // The named function, or an empty PackedFunc when the module has none. The function keeps
    // the module alive.
    virtual PackedFunc GetFunction(const std::string& name) = 0;
};

class Module {
public:
    Module() = default;
    explicit Module(std::shared_ptr<ModuleNode> node) : node_(std::move(node)) {}

    // Functions of this module only; this runtime has no imported modules, so query_imports
    // changes nothing.
    PackedFunc GetFunction(const std::string& name, bool query_imports = false) const;

    // Opens an operator library ("*.so"). With format "" the file name decides.
    static Module LoadFromFile(const std::string& file_name, const std::string& format = "");

    bool defined() const { return node_ != nullptr; }
    ModuleNode* operator->() const { return node_.get(); }
    const std::shared_ptr<ModuleNode>& node() const { return node_; }

private:
    std::shared_ptr<ModuleNode> node_;
};

}  // namespace tvm::runtime
