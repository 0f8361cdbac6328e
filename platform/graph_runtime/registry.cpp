#include "tvm/runtime/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/graph_runtime/builtin_functions.h"

namespace tvm::runtime {
namespace {

// The registry's table, guarded by its mutex. Entries are never removed, and a replaced entry's
// function object is kept so that pointers handed out stay valid.
struct Table {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<PackedFunc>> functions;
    std::vector<std::unique_ptr<PackedFunc>> replaced;
};

Table& table() {
    // The built-in functions are registered on first use, not by static initialisers, which a
    // static library would drop when nothing else references their object file.
    static Table* instance = [] {
        static Table t;
        for (auto& [name, function] : builtin_functions()) {
            t.functions.emplace(name, std::make_unique<PackedFunc>(std::move(function)));
        }
        return &t;
    }();
    return *instance;
}

}  // namespace

const PackedFunc* Registry::Get(const std::string& name) {
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    const auto it = t.functions.find(name);
    return it == t.functions.end() ? nullptr : it->second.get();
}

void Registry::Register(const std::string& name, PackedFunc function) {
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    auto& slot = t.functions[name];
    if (slot) t.replaced.push_back(std::move(slot));
    slot = std::make_unique<PackedFunc>(std::move(function));
}

}  // namespace tvm::runtime
