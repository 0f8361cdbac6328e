// Which committed frames the display's dump hook writes, and where.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/frame_dump.h"

namespace {

using display::DumpSchedule;

struct ScheduleCase {
    const char* name;
    uint32_t after;
    uint32_t count;
    // Number of next_commit() calls to make; expected needs exactly this many entries, as the
    // vectors are compared whole.
    int commits;
    std::vector<std::optional<std::string>> expected;  // per commit
};

void PrintTo(const ScheduleCase& c, std::ostream* out) {
    *out << c.name;
}

class DumpScheduleTable : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(DumpScheduleTable, HandsOutTheRequestedCommits) {
    const ScheduleCase& c = GetParam();
    DumpSchedule schedule("/tmp/x/shown.png", c.after, c.count);
    std::vector<std::optional<std::string>> files;
    for (int i = 0; i < c.commits; ++i) files.push_back(schedule.next_commit());
    EXPECT_EQ(files, c.expected);
    // Also holds for a count of 0, where no file was ever handed out.
    EXPECT_TRUE(schedule.finished());
}

const std::optional<std::string> none;

// With after = 1 and count = 3, commit 0 is skipped, commits 1 to 3 get the suffixes -0 to -2, and
// commit 4 gets nothing. A count of 1 leaves the file name without a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpScheduleTable,
    ::testing::Values(ScheduleCase{"FirstCommitByDefault", 0, 1, 3, {"/tmp/x/shown.png", none, none}},
                      ScheduleCase{"AfterTwoCommits", 2, 1, 4, {none, none, "/tmp/x/shown.png", none}},
                      ScheduleCase{"SeveralNumberedFrames",
                                   1,
                                   3,
                                   5,
                                   {none, "/tmp/x/shown-0.png", "/tmp/x/shown-1.png", "/tmp/x/shown-2.png", none}},
                      ScheduleCase{"NoFrames", 0, 0, 2, {none, none}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets (or with null removes) the hook's variables for one test and restores them after.
class DumpEnvironment : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so one test's variables do not reach the next.
    void TearDown() override {
        for (const char* variable :
             {display::kDumpVariable, display::kDumpAfterVariable, display::kDumpCountVariable}) {
            unsetenv(variable);
        }
    }
    static void set(const char* variable, const char* value) { setenv(variable, value, 1); }
};

// The path alone switches the dump on; a skip count without it has no effect.
TEST_F(DumpEnvironment, OffWithoutAPath) {
    set(display::kDumpAfterVariable, "3");
    EXPECT_FALSE(DumpSchedule::from_environment().has_value());
}

TEST_F(DumpEnvironment, ReadsPathAndCounts) {
    set(display::kDumpVariable, "/tmp/y/frame.png");
    set(display::kDumpAfterVariable, "1");
    set(display::kDumpCountVariable, "2");
    auto schedule = DumpSchedule::from_environment();
    ASSERT_TRUE(schedule.has_value());
    // After = 1 skips this first commit, and count = 2 then covers the next two, numbered from 0.
    EXPECT_EQ(schedule->next_commit(), none);
    EXPECT_EQ(schedule->next_commit(), "/tmp/y/frame-0.png");
    EXPECT_EQ(schedule->next_commit(), "/tmp/y/frame-1.png");
    EXPECT_TRUE(schedule->finished());
}

TEST_F(DumpEnvironment, RefusesACountThatIsNotAWholeNumber) {
    set(display::kDumpVariable, "/tmp/y/frame.png");
    // A sign, trailing characters, no digits at all, and a number beyond the 32-bit maximum of
    // 4294967295. Each one turns the dump off although the path is valid.
    for (const char* bad : {"-1", "2x", "many", "99999999999"}) {
        set(display::kDumpAfterVariable, bad);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DumpSchedule::from_environment().has_value()) << bad;
        // Fetching the text also ends the capture, which has to happen before the next round
        // starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("[ERROR] VISICAM_DISPLAY_DUMP_AFTER must be a whole number, not \"") + bad + "\"\n");
    }
}

}  // namespace
