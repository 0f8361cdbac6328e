/*
 * Simulates the accelerator's device file: ioctl() sets up transfers and address windows, write()
 * and read() move data, and START launches a worker thread. A run needs a model window, loaded
 * objects and a program text, which ASSIGN_PARAM announces and the next write() delivers. start()
 * checks the run table against that program and hands memory spans to the worker; finish_run()
 * then marks the run complete and the descriptor readable, and GET_STATUS collects the result
 * once. One lock guards the shared state, and while running_ is set, transfers, new runs and
 * status requests are refused.
 */
#include "platform/simaccel/sim_accel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "apps/tarvoai_driver.h"
#include "platform/simaccel/address_windows.h"
#include "platform/simaccel/program.h"
#include "platform/simaccel/program_format.h"
#include "platform/simaccel/run_record.h"
#include "platform/simaccel/sim_memory.h"

namespace sim {
namespace {

// The longest program text accepted; real ones are a few hundred bytes.
constexpr uint32_t kMaxProgramText = 1 << 20;

// What GET_STATUS reports; callers do not interpret it.
struct RunStatus {
    char magic[8] = {'T', 'A', 'R', 'V', 'O', 'S', 'T', 'S'};
    uint64_t runs = 0;
    uint64_t duration_ns = 0;
    uint32_t result = 0;
};
static_assert(sizeof(RunStatus) <= sizeof(tarvoai_status));

// The descriptor's readiness is kept in an eventfd; touching it must not leak an errno into a
// request that succeeds.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

int fail(int error) {
    errno = error;
    return -1;
}

// An empty fault value hits whichever mode is requested; otherwise only the mode whose number it
// spells, so "1" fails just the input-image window.
bool fault_for_mode(uint8_t mode) {
    const auto value = sim::fault_value("adrconv");
    return value && (value->empty() || *value == std::to_string(mode));
}

class Accelerator final : public SimDevice {
public:
    int ioctl(unsigned long request, void* arg) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    void shutdown() override;

private:
    // What the latest ASSIGN or ASSIGN_PARAM prepared. read() serves only data, while write()
    // accepts both.
    enum class Transfer { none, data, param };

    int assign(const tarvoai_data& range);
    int assign_param(const tarvoai_assign_param& param);
    int start(const tarvoai_data* table);
    int get_status(tarvoai_status* out);
    int check_run_table(const Program& program, const tarvoai_data* table, MemorySpan* input, MemorySpan* output) const;
    ssize_t take_program(const void* buf, size_t n);
    void finish_run(std::chrono::steady_clock::time_point started);

    // All state below is guarded by lock_; the worker touches only running_, completed_ and
    // status_ (in finish_run), and the memory spans it was given.
    std::mutex lock_;
    Transfer transfer_ = Transfer::none;
    tarvoai_data assigned_{};               // the range of Transfer::data
    tarvoai_assign_param pending_param_{};  // the announcement of Transfer::param
    tarvoai_data param_object_{};           // the object the installed program text describes
    // Shared with the worker, which keeps its own reference, so that installing a new program
    // cannot destroy one still in use.
    std::shared_ptr<const Program> program_;
    AddressWindows windows_;
    bool running_ = false;
    bool completed_ = false;
    RunStatus status_;
    std::jthread worker_;  // last, so it is joined before the state above goes away
};

int Accelerator::ioctl(unsigned long request, void* arg) {
    if (!arg) return fail(EFAULT);
    // Held for the whole request; the handlers called below rely on it and must not lock again, as
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock_);
    switch (request) {
        case TARVOAI_ASSIGN:
            return assign(*static_cast<const tarvoai_data*>(arg));
        case TARVOAI_ASSIGN_PARAM:
            return assign_param(*static_cast<const tarvoai_assign_param*>(arg));
        case TARVOAI_START:
            return start(static_cast<const tarvoai_data*>(arg));
        case TARVOAI_GET_STATUS:
            return get_status(static_cast<tarvoai_status*>(arg));
        case TARVOAI_SET_ADRCONV: {
            const auto& request_record = *static_cast<const tarvoai_adrconv*>(arg);
            if (fault_for_mode(request_record.mode)) return fail(EIO);
            const int error = windows_.set(request_record);
            return error ? fail(error) : 0;
        }
        case TARVOAI_GET_MEMORY_AREA: {
            if (sim::fault("area")) return fail(EIO);
            auto* out = static_cast<tarvoai_data*>(arg);
            out->address = accelerator_area().address;
            out->size = accelerator_area().size;
            return 0;
        }
        case TARVOAI_SET_MAX_FREQ: {
            const uint32_t factor = *static_cast<const uint32_t*>(arg);
            if (factor == 0 || factor > 16 || sim::fault("freq")) return fail(EINVAL);
            return 0;
        }
        default:
            return fail(ENOTTY);
    }
}

int Accelerator::assign(const tarvoai_data& range) {
    if (sim::fault("assign")) return fail(EIO);
    if (running_) return fail(EBUSY);
    if (range.size == 0) return fail(EINVAL);
    if (!resolve(range.address, range.size)) return fail(EFAULT);
    transfer_ = Transfer::data;
    assigned_ = range;
    return 0;
}

int Accelerator::assign_param(const tarvoai_assign_param& param) {
    if (sim::fault("param")) return fail(EIO);
    if (running_) return fail(EBUSY);
    if (param.info_size == 0 || param.info_size > kMaxProgramText || param.obj.size == 0) return fail(EINVAL);
    if (!in_area(param.obj.address, param.obj.size)) return fail(EFAULT);
    transfer_ = Transfer::param;
    pending_param_ = param;
    return 0;
}

ssize_t Accelerator::write(const void* buf, size_t n) {
    if (!buf) return fail(EFAULT);
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) return fail(EBUSY);
    if (transfer_ == Transfer::param) return take_program(buf, n);
    // There is no file position: each transfer starts at the assigned address, so a second write()
    // overwrites the first. Transfers shorter than the range are allowed.
    if (transfer_ != Transfer::data || n > assigned_.size) return fail(EINVAL);
    if (sim::fault("write")) return fail(EIO);
    const MemorySpan span = resolve(assigned_.address, n);
    if (!span) return fail(EFAULT);  // the buffer went away since ASSIGN
    const size_t moved = sim::fault("shortwrite") ? n / 2 : n;
    std::memcpy(span.data, buf, moved);
    return static_cast<ssize_t>(moved);
}

ssize_t Accelerator::take_program(const void* buf, size_t n) {
    // Cleared before the checks, so a refused text also uses up its announcement. The program
    // installed earlier stays in place until a new one parses.
    transfer_ = Transfer::none;  // one text per announcement
    if (n != pending_param_.info_size) return fail(EINVAL);
    std::string reason;
    auto program = parse_program(std::string_view(static_cast<const char*>(buf), n), &reason);
    if (!program) return fail(EINVAL);
    program_ = std::make_shared<const Program>(std::move(*program));
    param_object_ = pending_param_.obj;
    return static_cast<ssize_t>(n);
}

ssize_t Accelerator::read(void* buf, size_t n) {
    if (!buf) return fail(EFAULT);
    std::lock_guard<std::mutex> guard(lock_);
    if (sim::fault("readback")) return fail(EIO);
    if (running_) return fail(EBUSY);
    if (transfer_ != Transfer::data || n > assigned_.size) return fail(EINVAL);
    const MemorySpan span = resolve(assigned_.address, n);
    if (!span) return fail(EFAULT);
    const size_t moved = sim::fault("shortread") ? n / 2 : n;
    std::memcpy(buf, span.data, moved);
    return static_cast<ssize_t>(moved);
}

// Returns 0 or the errno value that refuses the run.
int Accelerator::check_run_table(const Program& program, const tarvoai_data* table, MemorySpan* input,
                                 MemorySpan* output) const {
    for (int entry = 0; entry < TARVOAI_RUN_ENTRIES; ++entry) {
        const auto& object = program.objects[entry];
        if (!object) continue;
        // Program addresses are compiled ones, so each is translated first, and the table must
        // name that very place and size. The image buffers have no object and are checked further
        // down.
        const auto placed = windows_.translate(object->address, object->size);
        if (!placed || table[entry].address != *placed || table[entry].size != object->size) return EINVAL;
        const MemorySpan span = in_area(*placed, object->size) ? resolve(*placed, object->size) : MemorySpan{};
        if (!span) return EFAULT;
        if (tarvo_program::fingerprint(span.data, object->size) != object->fingerprint) return EINVAL;
    }
    // Ties the table to the text: the parameter object must be the one announced with the
    // installed program.
    const tarvoai_data& param = table[TARVOAI_RUN_TARVO_PARAM];
    if (param.address != param_object_.address || param.size != param_object_.size) return EINVAL;

    // The input's compiled address only has to lie in a window. The table may name another buffer,
    // as long as one window reaches it, so the image can move between runs without a new program.
    if (!windows_.translate(program.input_address, program.input_size())) return EINVAL;
    const tarvoai_data& in = table[TARVOAI_RUN_DATA_IN];
    if (in.size != program.input_size()) return EINVAL;
    if (!windows_.reaches(in.address, in.size)) return EFAULT;
    *input = resolve(in.address, in.size);
    if (!*input) return EFAULT;

    const tarvoai_data& out = table[TARVOAI_RUN_DATA_OUT];
    const auto out_placed = windows_.translate(program.output_address, program.output_size());
    // The output, unlike the input, must sit exactly where its compiled address translates to, and
    // inside the memory area.
    if (!out_placed || out.address != *out_placed || out.size != program.output_size()) return EINVAL;
    if (!in_area(out.address, out.size)) return EFAULT;
    *output = resolve(out.address, out.size);
    return *output ? 0 : EFAULT;
}

int Accelerator::start(const tarvoai_data* table) {
    if (running_) return fail(EBUSY);
    if (sim::fault("start")) return fail(EIO);
    if (!program_ || !windows_.has_model_window()) return fail(EINVAL);
    MemorySpan input, output;
    // Checked before anything changes: a refused START leaves the previous result ready to
    // collect.
    if (const int error = check_run_table(*program_, table, &input, &output)) return fail(error);

    // The previous worker has finished (running_ is false); collect it before starting anew.
    if (worker_.joinable()) worker_.join();
    {
        KeepErrno keep;
        clear_readable();
    }
    completed_ = false;
    // Set under the lock before the thread exists. A very short run still waits in finish_run()
    // until the lock is released, so it cannot clear the flag too early.
    running_ = true;
    record_run();
    // running_ stays set without a worker, so later requests that need an idle device get EBUSY
    // for good.
    if (sim::fault("hang")) return 0;  // the run is accepted and never completes
    const auto started = std::chrono::steady_clock::now();
    worker_ = std::jthread([this, program = program_, input, output, started] {
        program->run(input.data, output.data);
        finish_run(started);
    });
    return 0;
}

void Accelerator::finish_run(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Taken only after the output is written, so whoever sees completed_ under this lock also sees
    // the finished image.
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    completed_ = true;
    ++status_.runs;
    status_.duration_ns = static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count());
    KeepErrno keep;
    // Signalled before the lock is released, or GET_STATUS could clear the readiness first and a
    // collected run would look ready again.
    set_readable();
}

int Accelerator::get_status(tarvoai_status* out) {
    if (sim::fault("status")) return fail(EIO);
    if (running_) return fail(EBUSY);
    if (!completed_) return fail(EAGAIN);
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, &status_, sizeof status_);
    // Each run is reported once: a second GET_STATUS gets EAGAIN until another run completes.
    completed_ = false;
    KeepErrno keep;
    clear_readable();
    return 0;
}

// Takes no lock, because the worker needs it in finish_run() and a join while holding it would
// never end.
void Accelerator::shutdown() {
    // A hung run has no worker; a live one finishes in milliseconds.
    if (worker_.joinable()) worker_.join();
}

}  // namespace

// Without accelerator memory nothing could be loaded, so opening fails with ENOMEM. Each
// successful call makes a device with its own windows, program and run state.
std::shared_ptr<SimDevice> open_accelerator() {
    if (!accelerator_area().memory) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::make_shared<Accelerator>();
}

}  // namespace sim
