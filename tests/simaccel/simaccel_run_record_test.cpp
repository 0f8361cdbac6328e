// The simulated accelerator's own record of the runs it starts (VISICAM_SIM_RUN_LOG).
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/PreRuntimeHalvar.h"
#include "platform/mmngr/mmngr.h"
#include "tests/preruntime/preproc_param.h"
#include "tests/preruntime/preruntime_fixture.h"
#include "tests/simaccel/run_record_reading.h"

namespace {

using simaccel_test::read_run_record;

// Starts runs of the simulated accelerator through PreRuntime and checks the lines they leave in
// the file named by VISICAM_SIM_RUN_LOG. The fixture allocates one frame buffer and loads the
// bundle before each test; run() then sends that buffer through Pre with its output captured, and
// read_run_record parses the file afterwards. Tests set the variable themselves, after Load, and
// TearDown removes it again.
int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

class RunRecordTest : public preruntime_test::BundleTest {
protected:
    void SetUp() override {
        BundleTest::SetUp();
        // Only the path is formed here. No file is created, so a test can check that none appears.
        record_ = root_ + "/runs.log";
        ASSERT_EQ(mmngr_alloc_in_user_ext(&id_, preruntime_test::kFrameBytes, &phys_, &cpu_, 0, nullptr), R_MM_OK);
        ASSERT_EQ(runtime_.Load(bundle_, 0xFFFFFFFFul), 0);
    }
    void TearDown() override {
        ::unsetenv("VISICAM_SIM_RUN_LOG");
        mmngr_free_in_user_ext(id_);
        BundleTest::TearDown();
    }
    // One Pre on the frame buffer; its result. What it printed on standard error goes to `err`.
    int run(std::string* err = nullptr) {
        s_preproc_param_t param = preruntime_test::param_for(phys_);
        void* out = nullptr;
        unsigned int size = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = runtime_.Pre(&param, &out, &size);
        testing::internal::GetCapturedStdout();
        const std::string printed = testing::internal::GetCapturedStderr();
        // Appended, not assigned: a caller that passes one string to several runs sees a message
        // twice if it was printed twice.
        if (err) *err += printed;
        return result;
    }

    std::string record_;
    PreRuntime runtime_;
    MMNGR_ID id_ = 0;
    unsigned int phys_ = 0;
    void* cpu_ = nullptr;
};

TEST_F(RunRecordTest, EachStartedRunAppendsThisProcessAndTheMonotonicTime) {
    ::setenv("VISICAM_SIM_RUN_LOG", record_.c_str(), 1);
    const int64_t before = monotonic_ns();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(), 0);
    const int64_t after = monotonic_ns();
    // A refused START is no run.
    ::setenv("VISICAM_SIM_FAULT", "start", 1);
    EXPECT_EQ(run(), 1);

    const auto record = read_run_record(record_);
    EXPECT_TRUE(record.whole);
    ASSERT_EQ(record.runs.size(), 3u);
    int64_t previous = before;
    // The times must form a chain: before <= first <= second <= third <= after. Each entry becomes
    // the lower bound of the next, and the last is held against the upper bound below.
    for (const auto& recorded : record.runs) {
        EXPECT_EQ(recorded.pid, ::getpid());
        EXPECT_GE(recorded.monotonic_ns, previous);  // the same clock as ours, in order
        previous = recorded.monotonic_ns;
    }
    EXPECT_LE(previous, after);
}

TEST_F(RunRecordTest, AppendsToWhatIsThereAndIsOffWithoutTheSetting) {
    ASSERT_EQ(run(), 0);
    EXPECT_FALSE(std::filesystem::exists(record_));

    { std::ofstream(record_) << "1 2\n"; }
    ::setenv("VISICAM_SIM_RUN_LOG", record_.c_str(), 1);
    ASSERT_EQ(run(), 0);
    const auto record = read_run_record(record_);
    // The seeded line reads back as pid 1 at time 2. Finding it at index 0, ahead of this
    // process's run, shows that the file was neither truncated nor overwritten.
    ASSERT_EQ(record.runs.size(), 2u);
    EXPECT_EQ(record.runs[0].pid, 1);
    EXPECT_EQ(record.runs[1].pid, ::getpid());
}

TEST_F(RunRecordTest, ARecordThatCannotBeWrittenIsReportedOnceAndRunsGoOn) {
    // The parent directory does not exist, so opening fails with ENOENT even when the open may
    // create the file.
    const std::string unwritable = root_ + "/absent/runs.log";
    ::setenv("VISICAM_SIM_RUN_LOG", unwritable.c_str(), 1);
    std::string err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(&err), 0);
    EXPECT_EQ(err, "[SIM] Cannot append to the run record " + unwritable + ": " + std::strerror(ENOENT) + "\n");
}

}  // namespace
