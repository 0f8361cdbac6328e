// The graph executor: a module over one executor of an operator library, whose functions
// ("get_input", "set_input", "run", ...) are called through the library's C entry points.
#include <memory>
#include <string>

#include "platform/graph_runtime/builtin_functions.h"
#include "platform/graph_runtime/library_module.h"
#include "tvm/runtime/logging.h"

namespace tvm::runtime {
namespace {

// The message an operator library function reports when it fails, for one call.
class LibraryFailure {
public:
    LibraryFailure() = default;
    // sink_ holds the address of this object's own message_, so a copy's sink would write into the
    // original.
    LibraryFailure(const LibraryFailure&) = delete;
    LibraryFailure& operator=(const LibraryFailure&) = delete;

    // For the one call; the library writes the message through it.
    const VcErrorSink* sink() { return &sink_; }
    const std::string& message() const { return message_; }

private:
    // Called from inside the library: nothing may be thrown back across the C boundary.
    static void keep(void* context, const char* message) noexcept {
        // assign can run out of memory; the exception is swallowed and the earlier text stays. A
        // null message is stored as empty text.
        try {
            static_cast<std::string*>(context)->assign(message ? message : "");
        } catch (...) {}
    }

    // This text is what gets reported when the library fails without calling the sink.
    std::string message_ = "operator library: failure without a message";
    VcErrorSink sink_{&message_, keep};
};

// Owns one library executor. The functions and tensor views it hands out hold shared references to
// it, so the executor lives until the last of them is gone, even if the caller has dropped the
// module.
class GraphExecutorModule final : public ModuleNode {
public:
    GraphExecutorModule(std::shared_ptr<LibraryModule> library, VcExecutor* executor)
        : library_(std::move(library)), executor_(executor) {}
    // The body runs before library_ is released, so the entry points are still there to destroy
    // the executor.
    ~GraphExecutorModule() override { library_->entry_points().destroy(executor_); }
    // A copy would hold the same executor and destroy it a second time.
    GraphExecutorModule(const GraphExecutorModule&) = delete;
    GraphExecutorModule& operator=(const GraphExecutorModule&) = delete;

    const char* type_key() const override { return "GraphExecutorDebug"; }

    PackedFunc GetFunction(const std::string& name) override {
        // The name is checked at lookup, so an unknown one gives an empty function here instead of
        // a failure at the call.
        if (!library_->entry_points().has_function(executor_, name.c_str())) return PackedFunc();
        // shared_from_this needs a shared_ptr owner, which CreateGraphExecutor provides. Capturing
        // the shared pointer, not `this`, keeps the executor valid for as long as the function
        // exists.
        auto self = std::static_pointer_cast<GraphExecutorModule>(shared_from_this());
        return PackedFunc([self, name](TVMArgs args, TVMRetValue* result) { self->Call(name, args, result); });
    }

private:
    // Strings, bytes and tensors are passed as pointers, not copies, so the returned value owns
    // nothing it points at.
    static VcValue ToAbi(const TVMValue& value) {
        VcValue out{};
        switch (value.type_code()) {
            case kDLInt:
                out.kind = VC_VALUE_INT;
                out.v_int = value.AsInt64();
                break;
            case kTVMStr:
                out.kind = VC_VALUE_STR;
                out.v_str = value.AsString().c_str();
                break;
            case kTVMBytes: {
                // Bytes carry their size because, unlike a string, they have no terminator to mark
                // the end.
                const TVMByteArray bytes = value.AsBytes();
                out.kind = VC_VALUE_BYTES;
                out.v_bytes = bytes.data;
                out.v_bytes_size = bytes.size;
                break;
            }
            // Both tensor forms reach the library as a plain DLTensor.
            case kTVMDLTensorHandle:
            case kTVMNDArrayHandle:
                out.kind = VC_VALUE_TENSOR;
                out.v_tensor = value.AsDLTensor();
                break;
            default:
                // The log raises Error at the end of this statement, so an unsupported argument
                // stops the call before the library is entered.
                LOG(FATAL) << "graph executor functions take no argument of type code " << value.type_code();
        }
        return out;
    }

    // Converts the arguments, calls the library by name and converts its one result back. Failure
    // comes back as a nonzero status plus a message in the sink, and becomes an Error only after
    // the library has returned, so no exception crosses the C boundary.
    void Call(const std::string& name, TVMArgs args, TVMRetValue* result) {
        std::vector<VcValue> abi_args;
        abi_args.reserve(static_cast<size_t>(args.size()));
        for (int i = 0; i < args.size(); ++i) abi_args.push_back(ToAbi(args[i]));
        VcValue out{};
        LibraryFailure failure;
        if (library_->entry_points().call(executor_, name.c_str(), abi_args.data(), args.size(), &out,
                                          failure.sink()) != 0) {
            LOG(FATAL) << failure.message();
        }
        switch (out.kind) {
            case VC_VALUE_INT:
                *result = out.v_int;
                break;
            // The tensor belongs to the executor; the view keeps this module (and so it) alive.
            case VC_VALUE_TENSOR:
                *result = NDArray::View(*out.v_tensor, shared_from_this());
                break;
            // Any other kind replaces whatever the result held with an empty value.
            default:
                *result = TVMRetValue();
                break;
        }
    }

    std::shared_ptr<LibraryModule> library_;
    // Owned by this object and released through the library's destroy entry point, not by delete.
    VcExecutor* executor_;
};

// "tvm.graph_executor_debug.create"(graph text, operator library module, device type, device id)
void CreateGraphExecutor(TVMArgs args, TVMRetValue* result) {
    // Checked before the arguments are indexed below.
    if (args.size() != 4) {
        LOG(FATAL) << "tvm.graph_executor_debug.create takes (graph, module, device_type, device_id), got "
                   << args.size() << " arguments";
    }
    const std::string graph = args[0];
    const Module module = args[1];
    const int device_type = args[2];
    const int device_id = args[3];
    // The cast gives null both for an undefined module and for one of another kind, such as a
    // graph executor.
    auto library = std::dynamic_pointer_cast<LibraryModule>(module.node());
    if (!library) LOG(FATAL) << "the graph executor needs a loaded operator library module";
    LibraryFailure failure;
    VcExecutor* executor = library->entry_points().create(graph.c_str(), device_type, device_id, failure.sink());
    // create signals failure by a null executor, whereas call uses a nonzero status.
    if (!executor) LOG(FATAL) << failure.message();
    *result = Module(std::make_shared<GraphExecutorModule>(std::move(library), executor));
}

}  // namespace

// Each pair is a global name and its function; a further global function is offered by adding its
// pair here.
std::vector<std::pair<std::string, PackedFunc>> builtin_functions() {
    std::vector<std::pair<std::string, PackedFunc>> functions;
    functions.emplace_back("tvm.graph_executor_debug.create", PackedFunc(CreateGraphExecutor));
    return functions;
}

}  // namespace tvm::runtime
