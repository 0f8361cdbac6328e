// Where the bundle is placed and which address windows each run asks for.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include "apps/PreRuntimeHalvar.h"
#include "platform/simcore/sim_device.h"
#include "tests/preruntime/preproc_param.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace preruntime_test {
namespace {

// ---- Placement: the model window computed by Load ----

struct PlacementCase {
    const char* name;
    const char* tarvo_desc_line;  // appended to the bundle's map (the later line wins)
    // Expected adrconv_size: the end of tarvo_desc rounded up to a multiple of 16 MiB (0x1000000).
    uint32_t window;
};

class Placement : public BundleTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, TopOfAreaWindowEndsAtTheAreaEnd) {
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before Load() reads it.
    std::ofstream(bundle_ + "/addr_map.txt", std::ios::app) << GetParam().tarvo_desc_line << "\n";
    PreRuntime runtime;
    testing::internal::CaptureStderr();  // a changed tarvo_desc no longer matches its object file
    // The return value is not checked, because a changed tarvo_desc may make Load() fail; the
    // placement fields are what counts here.
    runtime.Load(bundle_, 0xFFFFFFFFul);
    testing::internal::GetCapturedStderr();
    // With a zero-sized area the ZeroSize case could pass on fields that were never filled in.
    ASSERT_NE(runtime.memory_area.size, 0u);
    EXPECT_EQ(runtime.adrconv_size, GetParam().window);
    EXPECT_EQ(runtime.start_address + runtime.adrconv_size, runtime.memory_area.address + runtime.memory_area.size);
    if (GetParam().window != 0) {  // an empty window is refused before the offset is set
        EXPECT_EQ(runtime.addr_offset, runtime.start_address - runtime.data_in.address);
    }
}

// 0xFFF000 + 0x1000 ends at exactly 0x1000000 and stays there, while one byte more ends at
// 0x1000001 and takes the next multiple, 0x2000000. A region ending at 0 gives an empty window,
// whose start is then the area end itself.
INSTANTIATE_TEST_SUITE_P(Cases, Placement,
                         ::testing::Values(PlacementCase{"BundleAsWritten", "", 0x1000000},
                                           PlacementCase{"EndsOnAMultiple", "tarvo_desc 0xFFF000 0x1000", 0x1000000},
                                           PlacementCase{"EndsJustPast", "tarvo_desc 0xFFF000 0x1001", 0x2000000},
                                           PlacementCase{"ZeroSize", "tarvo_desc 0x0 0x0", 0x0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleTest, BundleAsWrittenLoadsCleanlyAtTheTop) {
    PreRuntime runtime;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime.Load(bundle_, 0xFFFFFFFFu, 0), 0);  // the 32-bit form: 0xFFFFFFFF means the top
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(runtime.adrconv_size, 0x1000000u);
}

// 0x1234000 is not a multiple of 16 MiB: an explicit start is used as given, and the window is
// whatever remains up to the area end, not a rounded size.
TEST_F(BundleTest, ExplicitStartWindowRunsToTheAreaEnd) {
    PreRuntime probe;
    ASSERT_EQ(probe.Load(bundle_, 0xFFFFFFFFul), 0);
    const uint64_t start = probe.memory_area.address + 0x1234000;
    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_, start), 0);
    EXPECT_EQ(runtime.start_address, start);
    EXPECT_EQ(runtime.adrconv_size, probe.memory_area.address + probe.memory_area.size - start);
    EXPECT_EQ(runtime.addr_offset, start - runtime.data_in.address);
}

// ---- Requests of each run, seen by a recording stand-in for the driver ----

struct Request {
    // An ioctl request code, or write_code. Arguments are copied in by value, so a logged entry
    // outlives the caller's own structs.
    unsigned long code;
    tarvoai_adrconv window{};                   // SET_ADRCONV
    tarvoai_data range{};                       // ASSIGN
    tarvoai_data table[TARVOAI_RUN_ENTRIES]{};  // START
    const void* buffer = nullptr;               // write
    size_t length = 0;                          // write
};
constexpr unsigned long write_code = 0;  // marks a write() in the log

// Logs each ioctl() and write() in order and answers at once. read() is not logged, so the
// sequences expected below end at the ASSIGN that selects the output.
class Recorder final : public sim::SimDevice {
public:
    int ioctl(unsigned long request, void* arg) override {
        Request r{request};
        if (request == TARVOAI_SET_ADRCONV) r.window = *static_cast<tarvoai_adrconv*>(arg);
        if (request == TARVOAI_ASSIGN) r.range = *static_cast<tarvoai_data*>(arg);
        // A refused ASSIGN is logged too, then reported the way a system call does it: errno set
        // and -1 returned.
        if (request == TARVOAI_ASSIGN && assign_error != 0) {
            log.push_back(r);
            errno = assign_error;
            return -1;
        }
        if (request == TARVOAI_START) std::memcpy(r.table, arg, sizeof r.table);
        log.push_back(r);
        // Readable from START until GET_STATUS, so a wait on the descriptor between the two
        // returns at once.
        if (request == TARVOAI_START) set_readable();
        if (request == TARVOAI_GET_STATUS) clear_readable();
        return 0;
    }
    ssize_t write(const void* buf, size_t n) override {
        Request r{write_code};
        r.buffer = buf;  // never read: it may be a pointer of another address space
        r.length = n;
        log.push_back(r);
        if (write_error != 0) {
            errno = write_error;
            return -1;
        }
        return static_cast<ssize_t>(short_write ? n / 2 : n);
    }
    // Zeros for the full length, so a run can complete; these tests look at requests, not at
    // output values.
    ssize_t read(void* buf, size_t n) override {
        std::memset(buf, 0, n);
        return static_cast<ssize_t>(n);
    }
    std::vector<Request> log;
    int assign_error = 0;  // ASSIGN fails with it when not 0
    int write_error = 0;   // write() fails with it when not 0
    bool short_write = false;
};

// Skips Load() and sets its results by hand, so the expected addresses below follow from these
// numbers alone. runtime_ lives through a whole test, which lets one run's last_input_address
// affect the next.
class RunRequests : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = std::make_shared<Recorder>();
        runtime_.fd = sim::install(recorder_);
        runtime_.data_in = {0x0, 0xC8000};
        runtime_.data_out = {0xC8000, 64};
        runtime_.tarvo_desc = {0x680000, 0x300};
        runtime_.adrconv_size = 0x1000000;
        runtime_.start_address = 0x19F000000;
        // data_in starts at 0, so the offset equals the start address, and tarvo_desc moves to
        // 0x19F000000 + 0x680000 = 0x19F680000.
        runtime_.addr_offset = runtime_.start_address - runtime_.data_in.address;
    }
    // One Pre; returns the requests it made.
    std::vector<Request> run(uint64_t address) {
        recorder_->log.clear();
        s_preproc_param_t param = param_for(address);
        void* out = nullptr;
        unsigned int size = 0;
        testing::internal::CaptureStdout();
        // EXPECT, since gtest's fatal ASSERT macros only work in functions returning void.
        EXPECT_EQ(runtime_.Pre(&param, &out, &size), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(size, 64u);
        return recorder_->log;
    }
    static std::vector<unsigned long> codes(const std::vector<Request>& log) {
        std::vector<unsigned long> out;
        for (const auto& r : log) out.push_back(r.code);
        return out;
    }
    std::shared_ptr<Recorder> recorder_;
    PreRuntime runtime_;
};

using ::testing::ElementsAre;

// A run at a new address sets two windows: mode 0 maps the model's 16 MiB, mode 1 maps 0x20000000
// bytes at 0xD0000000 onto the block holding the input. A second run at the same address finds it
// in last_input_address and goes straight to START.
TEST_F(RunRequests, SameAddressAsksForTheWindowsOnce) {
    const auto first = run(0x40000000);
    ASSERT_THAT(codes(first), ElementsAre(TARVOAI_SET_ADRCONV, TARVOAI_SET_ADRCONV, TARVOAI_START, TARVOAI_GET_STATUS,
                                          TARVOAI_ASSIGN));
    EXPECT_EQ(first[0].window.org_address, 0x0u);
    EXPECT_EQ(first[0].window.size, 0x1000000u);
    EXPECT_EQ(first[0].window.conv_address, 0x19F000000u);
    EXPECT_EQ(first[0].window.mode, 0);
    EXPECT_EQ(first[1].window.org_address, 0xD0000000u);
    EXPECT_EQ(first[1].window.size, 0x20000000u);
    EXPECT_EQ(first[1].window.conv_address, 0x40000000u);
    EXPECT_EQ(first[1].window.mode, 1);
    EXPECT_EQ(first[2].table[TARVOAI_RUN_DATA_IN].address, 0x40000000u);  // as given, not relocated
    EXPECT_EQ(first[2].table[TARVOAI_RUN_DATA_IN].size, 0xC8000u);
    EXPECT_EQ(first[2].table[TARVOAI_RUN_TARVO_DESC].address, 0x19F680000u);
    EXPECT_EQ(first[2].table[TARVOAI_RUN_DATA_OUT].address, 0x19F0C8000u);
    EXPECT_EQ(first[4].range.address, 0x19F0C8000u);  // the output is read back from data_out
    EXPECT_EQ(first[4].range.size, 64u);

    EXPECT_THAT(codes(run(0x40000000)), ElementsAre(TARVOAI_START, TARVOAI_GET_STATUS, TARVOAI_ASSIGN));
    EXPECT_EQ(runtime_.last_input_address, 0x40000000u);
}

// What is compared is the full address, not its block: 0x40100000 rounds down to the same
// 0x40000000, yet each switch asks for both windows again.
TEST_F(RunRequests, AlternatingBuffersAskEveryTime) {
    for (int round = 0; round < 2; ++round)
        for (uint64_t address : {0x40000000ull, 0x40100000ull}) {
            const auto log = run(address);
            ASSERT_EQ(codes(log).size(), 5u);
            EXPECT_EQ(log[0].code, TARVOAI_SET_ADRCONV);
            EXPECT_EQ(log[1].window.conv_address, 0x40000000u);  // both lie in one 16 MiB block
            EXPECT_EQ(runtime_.last_input_address, address);
        }
}

TEST_F(RunRequests, InputWindowStartsAtThe16MiBBlockBelowTheAddress) {
    // Clearing the low 24 bits turns 0x41234567 into 0x41000000. The last case has bit 50 set,
    // which is cut off as well. Bit 47 is clear in all three, unlike in the host pointers further
    // down.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0x41234567, 0x41000000},
        {0x00007FFF12345678, 0x7FFF12000000},
        {0x0004000012345678, 0x12000000},  // bits above 48 are dropped
    };
    for (const auto& [address, block] : cases) {
        const auto log = run(address);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1].window.conv_address, block) << std::hex << address;
        EXPECT_EQ(log[1].window.org_address, 0xD0000000u);
        EXPECT_EQ(log[1].window.size, 0x20000000u);
    }
}

TEST_F(RunRequests, HostPointerIsWrittenIntoDataIn) {
    // Puts 0x40000000 into last_input_address, so the checks after the host run can show that it
    // was left alone.
    run(0x40000000);
    const uint64_t host = (1ull << 47) | 0x12345000;
    const auto log = run(host);
    // ASSIGN selects data_in as the target and must come before the write that fills it. No
    // SET_ADRCONV appears, because the image now lies inside the model window and START gets
    // data_in's own relocated address.
    ASSERT_THAT(codes(log), ElementsAre(TARVOAI_ASSIGN, write_code, TARVOAI_START, TARVOAI_GET_STATUS, TARVOAI_ASSIGN));
    EXPECT_EQ(log[0].range.address, 0x19F000000u);
    EXPECT_EQ(log[0].range.size, 0xC8000u);
    EXPECT_EQ(log[1].buffer, reinterpret_cast<const void*>(host));
    EXPECT_EQ(log[1].length, 0xC8000u);
    EXPECT_EQ(log[2].table[TARVOAI_RUN_DATA_IN].address, 0x19F000000u);
    EXPECT_EQ(runtime_.last_input_address, 0x40000000u);
    // Back to the same camera buffer: the windows are still the ones it asked for.
    EXPECT_EQ(codes(run(0x40000000)).size(), 3u);
}

// A host copy of the image that does not arrive whole is never run: the run would convert
// whatever data_in held before.
TEST_F(RunRequests, HostCopyThatDoesNotArriveWholeFailsWithoutARun) {
    struct Case {
        int assign_error;
        int write_error;
        bool short_write;
        std::string expected;
    };
    // The lengths come from data_in: 0xC8000 is 819200, and the recorder's short write reports
    // half of it.
    const Case cases[] = {
        {EIO, 0, false, "[ERROR] Failed to run TARVOAI_ASSIGN for the input image : errno=5\n"},
        {0, EIO, false, "[ERROR] Failed to write the input image to Tarvo-AI Driver : errno=5\n"},
        {0, 0, true, "[ERROR] Short write of the input image to Tarvo-AI Driver : wrote 409600 of 819200 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // All three switches are set in each round, so the previous case's failure does not carry
        // over.
        recorder_->assign_error = c.assign_error;
        recorder_->write_error = c.write_error;
        recorder_->short_write = c.short_write;
        recorder_->log.clear();
        s_preproc_param_t param = param_for((1ull << 47) | 0x12345000);
        void* out = nullptr;
        unsigned int size = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_.Pre(&param, &out, &size), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        EXPECT_THAT(codes(recorder_->log), ::testing::Not(::testing::Contains(TARVOAI_START)));
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
}  // namespace preruntime_test
