// Every failure of loading and running prints its exact lines on the right stream and returns 1.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>

#include "apps/PreRuntimeHalvar.h"
#include "platform/mmngr/mmngr.h"
#include "tests/preruntime/preproc_param.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace preruntime_test {
namespace {

// The error number after "errno=" replaced by "#", for failures whose number depends on the C++
// library (a file of the wrong length is found by reading, not by a system call).
std::string any_errno(const std::string& text) {
    return std::regex_replace(text, std::regex("errno=[0-9]+"), "errno=#");
}

struct Captured {
    int result;
    std::string out;
    std::string err;
};

Captured capture(const std::function<int()>& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = call();
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, testing::internal::GetCapturedStderr()};
}

struct LoadCase {
    const char* name;
    // Prepares the bundle directory b (may set the environment); returns the directory to load.
    std::function<std::string(const std::string& b)> prepare;
    // Expected standard error; "{b}" stands for the bundle directory.
    const char* expected;
    bool any_errno = false;
};

class LoadMessages : public BundleTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadMessages, PrintsExactLinesOnStandardError) {
    const LoadCase& c = GetParam();
    const std::string dir = c.prepare(bundle_);
    Captured got;
    {
        PreRuntime runtime;
        got = capture([&] { return runtime.Load(dir, 0xFFFFFFFFul); });
    }
    std::string expected = std::regex_replace(std::string(c.expected), std::regex("\\{b\\}"), bundle_);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(c.any_errno ? any_errno(got.err) : got.err, expected);
    EXPECT_EQ(got.out, "");
}

const std::string short_by_one(const std::string& b, const char* file, std::intmax_t delta) {
    const std::string path = b + file;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(std::filesystem::file_size(path) + delta));
    return b;
}

// Prepares nothing but the injected fault.
std::function<std::string(const std::string&)> with_fault(const char* fault) {
    return [fault](const std::string& b) {
        ::setenv("VISICAM_SIM_FAULT", fault, 1);
        return b;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadMessages,
    ::testing::Values(
        LoadCase{"MissingDirectory", [](const std::string& b) { return b + "/absent"; },
                 "[ERROR] Directory {b}/absent not found.\n"},
        LoadCase{"DeviceAbsent",
                 [](const std::string& b) {
                     ::unsetenv("VISICAM_SIM");
                     return b;
                 },
                 "[ERROR] Failed to open Tarvo-AI Driver : errno=2\n"},
        LoadCase{"MissingAddressMap",
                 [](const std::string& b) {
                     std::filesystem::remove(b + "/addr_map.txt");
                     return b;
                 },
                 "[ERROR] Failed to open Address Map List {b}/addr_map.txt: errno=2\n"
                 "[ERROR] Failed to read Address Map List {b}/addr_map.txt\n"},
        LoadCase{"MissingObject",
                 [](const std::string& b) {
                     std::filesystem::remove(b + "/weight.bin");
                     return b;
                 },
                 "[ERROR] Failed to open {b}/weight.bin: errno=2\n"
                 "[ERROR] Failed to read file {b}/weight.bin\n"
                 "[ERROR] Failed to write parameters. \n"},
        LoadCase{"ObjectOneByteShort", [](const std::string& b) { return short_by_one(b, "/tarvo_desc.bin", -1); },
                 "[ERROR] Failed to read {b}/tarvo_desc.bin: errno=#\n"
                 "[ERROR] Failed to read file {b}/tarvo_desc.bin\n"
                 "[ERROR] Failed to write parameters. \n",
                 true},
        LoadCase{"ObjectOneByteLong", [](const std::string& b) { return short_by_one(b, "/aimac_cmd.bin", 1); },
                 "[ERROR] Failed to read {b}/aimac_cmd.bin: errno=#\n"
                 "[ERROR] Failed to read file {b}/aimac_cmd.bin\n"
                 "[ERROR] Failed to write parameters. \n",
                 true},
        LoadCase{"MissingParamInfo",
                 [](const std::string& b) {
                     std::filesystem::remove(b + "/tarvo_param_info.txt");
                     return b;
                 },
                 "[ERROR] Failed to read param info file: {b}/tarvo_param_info.txt\n"},
        LoadCase{"ProgramTheDriverRefuses",
                 [](const std::string& b) {
                     std::ofstream(b + "/tarvo_param_info.txt", std::ios::trunc) << "not a program\n";
                     return b;
                 },
                 "[ERROR] Failed to write PARAM_INFO to Tarvo-AI Driver : errno=22\n"
                 "[ERROR] Failed to read param info file: {b}/tarvo_param_info.txt\n"},
        // Every object transfer is checked; the first object is tarvo_config.mem (0x400 bytes).
        LoadCase{"ObjectAssignRefused", with_fault("assign"),
                 "[ERROR] Failed to run TARVOAI_ASSIGN for {b}/tarvo_config.mem : errno=5\n"
                 "[ERROR] Failed to write parameters. \n"},
        LoadCase{"ObjectWriteFails", with_fault("write"),
                 "[ERROR] Failed to write {b}/tarvo_config.mem to Tarvo-AI Driver : errno=5\n"
                 "[ERROR] Failed to write parameters. \n"},
        LoadCase{"ObjectWriteShort", with_fault("shortwrite"),
                 "[ERROR] Short write of {b}/tarvo_config.mem to Tarvo-AI Driver : wrote 512 of 1024 bytes\n"
                 "[ERROR] Failed to write parameters. \n"},
        LoadCase{"WindowRefused", with_fault("adrconv"), "[ERROR] Failed to run TARVOAI_SET_ADRCONV : errno=5\n"},
        LoadCase{"EmptyWindow",
                 [](const std::string& b) {
                     // tarvo_desc of size 0 at 0: the window rounds to 0 bytes, which the driver refuses.
                     std::ofstream(b + "/addr_map.txt", std::ios::app) << "tarvo_desc 0x0 0x0\n";
                     return b;
                 },
                 "[ERROR] Failed to run TARVOAI_SET_ADRCONV : errno=22\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleTest, RefusedParameterAnnouncementNamesThisSourceFile) {
    ::setenv("VISICAM_SIM_FAULT", "param", 1);
    PreRuntime runtime;
    const Captured got = capture([&] { return runtime.Load(bundle_, 0xFFFFFFFFul); });
    EXPECT_EQ(got.result, 1);
    EXPECT_THAT(got.err, ::testing::MatchesRegex("\\[ERROR\\] Failed to run TARVOAI_ASSIGN_PARAM : errno=5"
                                                 ".*PreRuntimeHalvar\\.cpp[0-9]+\n"
                                                 "\\[ERROR\\] Failed to read param info file: .*\n"));
}

TEST_F(BundleTest, StartAddressBelowTheAreaIsRefused) {
    PreRuntime probe;
    ASSERT_EQ(probe.Load(bundle_, 0xFFFFFFFFul), 0);
    PreRuntime runtime;
    const Captured got = capture([&] { return runtime.Load(bundle_, probe.memory_area.address - 0x1000000); });
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.err, "[ERROR] Failed to run TARVOAI_SET_ADRCONV : errno=14\n");
}

TEST_F(BundleTest, FailedCloseIsReported) {
    const Captured got = capture([] {
        PreRuntime runtime;
        runtime.fd = 1000;  // a descriptor that is not open
        return 0;
    });
    EXPECT_EQ(got.err, "[ERROR] Failed to close Tarvo-AI Driver : errno=9\n");
}

struct PreCase {
    const char* name;
    const char* fault;     // VISICAM_SIM_FAULT during Pre
    const char* expected;  // standard error
    bool reaches_timing;   // the processing-time line is printed before the failure
    // Standard error of the next call once the fault is gone; empty: it succeeds.
    const char* retry_error = "";
};

class PreMessages : public BundleTest, public ::testing::WithParamInterface<PreCase> {};

TEST_P(PreMessages, PrintsOneLineAndReturnsOne) {
    const PreCase& c = GetParam();
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
    ASSERT_EQ(mmngr_alloc_in_user_ext(&id, kFrameBytes, &phys, &cpu, 0, nullptr), R_MM_OK);
    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_, 0xFFFFFFFFul), 0);

    ::setenv("VISICAM_SIM_FAULT", c.fault, 1);
    s_preproc_param_t param = param_for(phys);
    void* out = reinterpret_cast<void*>(0x1);
    unsigned int out_size = 77;
    const Captured got = capture([&] { return runtime.Pre(&param, &out, &out_size); });
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.err, c.expected);
    EXPECT_EQ(got.out.find("[TIME] PreRuntime Tarvo-AI processing time : ") == 0, c.reaches_timing) << got.out;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(out_size, 77u);
    // No output is kept that the run did not fill.
    EXPECT_EQ(runtime.result_buffer, nullptr);
    EXPECT_EQ(runtime.result_size, 0u);

    // The object stays usable once the fault is gone.
    ::unsetenv("VISICAM_SIM_FAULT");
    if (std::string(c.fault) != "hang") {
        const Captured again = capture([&] { return runtime.Pre(&param, &out, &out_size); });
        EXPECT_EQ(again.err, c.retry_error);
        if (*c.retry_error == 0) {
            EXPECT_EQ(again.result, 0);
            EXPECT_EQ(out_size, kOutputBytes);
        }
    }
    mmngr_free_in_user_ext(id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreMessages,
    ::testing::Values(PreCase{"StartFails", "start", "[ERROR] Failed to run TARVOAI_START : errno=5\n", false},
                      PreCase{"StatusFails", "status", "[ERROR] Failed to run TARVOAI_GET_STATUS : errno=5\n", false},
                      PreCase{"ModelWindowFails", "adrconv=0",
                              "[ERROR] Failed to run SET_ADRCONV(1) for Tarvo-AI input image : errno=5\n", false},
                      PreCase{"InputWindowFails", "adrconv=1",
                              "[ERROR] Failed to run SET_ADRCONV(2) for Tarvo-AI input image : errno=5\n", false,
                              // The address is already recorded, so no window is requested again and the
                              // accelerator cannot reach the image: the run is refused rather than reading
                              // whatever lies elsewhere.
                              "[ERROR] Failed to run TARVOAI_START : errno=14\n"},
                      PreCase{"AssignFails", "assign",
                              "[ERROR] Failed to run TARVOAI_ASSIGN: errno=5\n[ERROR] Failed to get result.\n", true},
                      PreCase{"ReadFails", "readback",
                              "[ERROR] Failed to read via Tarvo-AI Driver: errno=5\n[ERROR] Failed to get result.\n",
                              true},
                      PreCase{"ReadShort", "shortread",
                              "[ERROR] Short read via Tarvo-AI Driver: read 2457600 of 4915200 bytes\n"
                              "[ERROR] Failed to get result.\n",
                              true},
                      // The one slow test: the run never completes and the wait gives up after 5 s.
                      PreCase{"RunTimesOut", "hang", "[ERROR] Tarvo-AI timed out : errno=0\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal the calling thread blocks stays blocked while Pre waits for the accelerator: a program
// that takes SIGTERM on a thread of its own must not be ended by one arriving mid-run.
TEST_F(BundleTest, ASignalTheCallerBlocksStaysBlockedDuringTheWait) {
    const FrameBuffer frame;
    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_, 0xFFFFFFFFul), 0);

    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    ::setenv("VISICAM_SIM_FAULT", "hang", 1);  // the wait lasts its whole 5 s
    std::thread sender([] {                    // inherits the blocked SIGTERM
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGTERM);
    });
    s_preproc_param_t param = param_for(frame.phys);
    void* out = nullptr;
    unsigned int out_size = 0;
    const Captured got = capture([&] { return runtime.Pre(&param, &out, &out_size); });
    sender.join();
    EXPECT_EQ(got.err, "[ERROR] Tarvo-AI timed out : errno=0\n") << "the signal did not interrupt the wait";
    const timespec no_wait{0, 0};
    EXPECT_EQ(sigtimedwait(&term, nullptr, &no_wait), SIGTERM) << "still pending, to be taken by its own thread";
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::unsetenv("VISICAM_SIM_FAULT");
}

}  // namespace
}  // namespace preruntime_test
