// Several processes share one run record: every run of each is there, on a whole line of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/preruntime/preruntime_fixture.h"
#include "tests/simaccel/run_record_reading.h"
#include "tests/support/program_emulator.h"

// Starts two copies of a helper program that append to one record file, then counts the recorded
// runs by process id. The helpers find the file through the inherited environment and get the
// bundle and run count as arguments. The parent reads only after both have exited, so the record
// is complete by then.
extern char** environ;

namespace {

constexpr int kRunsEach = 25;

class SharedRecord : public preruntime_test::BundleTest {};

TEST_F(SharedRecord, TwoProcessesRunningAtOnceEachLeaveEveryRunOnAWholeLine) {
    const std::string record = root_ + "/runs.log";
    ::setenv("VISICAM_SIM_RUN_LOG", record.c_str(), 1);  // inherited by the helpers
    const std::string program = std::string(VISICAM_BIN_DIR) + "/simaccel_run_record_helper";
    const std::vector<std::string> args = {bundle_, std::to_string(kRunsEach)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // the timing lines
    std::vector<pid_t> helpers;
    // Both helpers are started before either is waited for; waiting inside this loop would run
    // them one after the other.
    for (int i = 0; i < 2; ++i) {
        const std::vector<char*> argv = visicam_test::program_argv(program, args);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        helpers.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv("VISICAM_SIM_RUN_LOG");
    for (const pid_t pid : helpers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    }

    const auto read = simaccel_test::read_run_record(record);
    EXPECT_TRUE(read.whole);
    std::map<pid_t, int> runs;
    for (const auto& run : read.runs) ++runs[run.pid];
    // Comparing whole maps catches a lost or doubled run and also a line with a foreign pid:
    // exactly two keys with 25 runs each.
    EXPECT_EQ(runs, (std::map<pid_t, int>{{helpers[0], kRunsEach}, {helpers[1], kRunsEach}}));
}

}  // namespace
