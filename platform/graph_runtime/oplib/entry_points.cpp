// The C entry points of the operator library (deploy.so): name dispatch to the executor, and
// every C++ exception turned into a failed result with its message handed to the caller's sink.
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/graph_runtime/operator_library_abi.h"
#include "platform/graph_runtime/oplib/executor.h"

// Completes the handle type that the C header only declares. The executor is held by value, so
// deleting the handle also destroys its graph, network and tensors, and tensor pointers handed out
// earlier dangle from then on.
struct VcExecutor {
    oplib::Executor executor;
};

namespace {

// Borrows the name and the argument array for a single call, so a handler must not keep references
// into it.
struct CallArgs {
    const char* function;
    const VcValue* values;
    int count;

    // Handlers call this before touching an argument, because of_kind() indexes the array without
    // a bounds check. Calling "run" with two arguments gives "run: expected 0 to 1 arguments, got
    // 2".
    void expect_count(int minimum, int maximum) const {
        if (count < minimum || count > maximum) {
            throw std::runtime_error(std::string(function) + ": expected " + std::to_string(minimum) +
                                     (maximum != minimum ? " to " + std::to_string(maximum) : "") + " arguments, got " +
                                     std::to_string(count));
        }
    }
    // VcValue keeps a separate field per kind, so the tag has to be checked first; reading the
    // wrong field would quietly yield a value the caller did not set.
    const VcValue& of_kind(int index, VcValueKind kind, const char* what) const {
        if (values[index].kind != kind) {
            throw std::runtime_error(std::string(function) + ": argument " + std::to_string(index) + " must be " +
                                     what);
        }
        return values[index];
    }
    int64_t integer(int index) const { return of_kind(index, VC_VALUE_INT, "an integer").v_int; }
};

VcValue none() {
    return VcValue{};
}
VcValue integer(int64_t value) {
    VcValue v{};
    v.kind = VC_VALUE_INT;
    v.v_int = value;
    return v;
}
VcValue tensor(DLTensor* t) {
    VcValue v{};
    v.kind = VC_VALUE_TENSOR;
    v.v_tensor = t;
    return v;
}

using Function = std::function<VcValue(oplib::Executor&, const CallArgs&)>;

// Both offers() and call() look names up here, so a new entry becomes visible and callable at
// once. The table is built on first use and not modified afterwards.
const std::map<std::string, Function>& functions() {
    static const std::map<std::string, Function> table{
        {"get_input",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(1, 1);
             return tensor(e.input(a.integer(0)));
         }},
        {"set_input",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(2, 2);
             e.set_input(a.integer(0), a.of_kind(1, VC_VALUE_TENSOR, "a tensor").v_tensor);
             return none();
         }},
        // The frequency index selects the accelerator's clock on the board; on the CPU it has no effect.
        {"run",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(0, 1);
             // The value is discarded; the call is made for its type check, so a non-integer
             // frequency index still fails.
             if (a.count == 1) a.integer(0);
             e.run();
             return none();
         }},
        {"get_num_outputs",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(0, 0);
             return integer(static_cast<int64_t>(e.num_outputs()));
         }},
        {"get_num_inputs",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(0, 0);
             return integer(static_cast<int64_t>(e.num_inputs()));
         }},
        {"get_output",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(1, 1);
             return tensor(e.output(a.integer(0)));
         }},
        {"load_params",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(1, 1);
             const VcValue& bytes = a.of_kind(0, VC_VALUE_BYTES, "a byte array");
             e.load_params(bytes.v_bytes, bytes.v_bytes_size);
             return none();
         }},
        {"set_start_address",
         [](oplib::Executor& e, const CallArgs& a) {
             a.expect_count(1, 1);
             // The ABI has only signed integers, so the address is reinterpreted as unsigned: -1
             // arrives as 0xFFFFFFFFFFFFFFFF and goes through the same area check as other
             // addresses.
             e.set_start_address(static_cast<uint64_t>(a.integer(0)));
             return none();
         }},
    };
    return table;
}

// Availability of set_start_address follows the graph's target, not the device type the executor
// was created with, so a CPU executor of an accelerator graph offers it too.
bool offers(const oplib::Executor& executor, const std::string& name) {
    if (name == "set_start_address") return executor.on_accelerator_target();
    return functions().count(name) != 0;
}

// The sink is optional: without one the message is dropped and the caller sees only the -1 or null
// result.
void report(const VcErrorSink* error, const char* message) {
    if (error && error->report) error->report(error->context, message);
}

// Runs `body`; when it throws, reports the message to `error` and returns false.
template <typename Body>
bool guarded(const VcErrorSink* error, Body&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        report(error, e.what());
    } catch (...) {
        // Catches thrown objects not derived from std::exception, which also must not cross the C
        // boundary.
        report(error, "operator library: unknown failure");
    }
    return false;
}

// The result stays null when the constructor throws, and null is how the caller recognises the
// failure.
VcExecutor* create(const char* graph_json, int32_t device_type, int32_t device_id, const VcErrorSink* error) {
    VcExecutor* result = nullptr;
    guarded(error, [&] {
        // Ownership passes to the caller through the C boundary; destroy() releases it.
        result = new VcExecutor{oplib::Executor(graph_json ? graph_json : "", device_type, device_id)};
    });
    return result;
}

void destroy(VcExecutor* executor) {
    delete executor;
}

int has_function(const VcExecutor* executor, const char* name) {
    return executor && name && offers(executor->executor, name) ? 1 : 0;
}

int call(VcExecutor* executor, const char* name, const VcValue* args, int num_args, VcValue* result,
         const VcErrorSink* error) {
    const bool ok = guarded(error, [&] {
        if (!executor || !name || !result || (num_args > 0 && !args))
            throw std::invalid_argument("operator library: bad call");
        // Repeats the has_function() test for callers that skipped it, and guarantees that at()
        // below finds its entry. The handler returns before *result is assigned, so a handler that
        // throws leaves the caller's result untouched.
        if (!offers(executor->executor, name)) throw std::runtime_error(std::string("no function \"") + name + "\"");
        *result = functions().at(name)(executor->executor, CallArgs{name, args, num_args});
    });
    return ok ? 0 : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const VcOperatorLibrary* visicam_operator_library() {
    // The initialisers are positional and must keep the field order of VcOperatorLibrary. The
    // table is static, so the returned pointer outlives the call.
    static const VcOperatorLibrary library{VISICAM_OPERATOR_LIBRARY_ABI_VERSION, create, destroy, has_function, call};
    return &library;
}
