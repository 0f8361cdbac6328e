// The daemon's log form, as its lines are formatted and written.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "tessel_daemon/daemon_log.h"

namespace tessel {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(DaemonLog, EveryKindOfPartIsPrintedAsTheDaemonsLinesHaveAlwaysShownIt) {
    const std::string path = "/run/tessel.sock";
    struct Case {
        std::function<void(std::string&)> format;
        std::string expected;
    };
    const Case cases[] = {
        {[](std::string& text) { append_log_line(text, "tessel.cpp", 7, "Client FD ", 5, " sent REQUEST"); },
         "[INFO] tessel.cpp:7 - Client FD 5 sent REQUEST\n"},
        // The record's 64-bit fields in full, one after the other without a separator.
        {[](std::string& text) {
             // 0x8000000000000002 is 9223372036854775810; the second field adds the final 0.
             // Signed formatting would print a negative number here.
             append_log_line(text, "t.cpp", 1, "sent invalid message: ", uint64_t{0x8000000000000002ULL}, uint64_t{0});
         },
         "[INFO] t.cpp:1 - sent invalid message: 92233720368547758100\n"},
        {[](std::string& text) { append_log_line(text, "t.cpp", 2, "min ", INT_MIN, " max ", ~0ULL); },
         "[INFO] t.cpp:2 - min -2147483648 max 18446744073709551615\n"},
        {[&](std::string& text) {
             // Captured by reference, so path must outlive the cases; it is declared before them
             // for that.
             append_log_line(text, "t.cpp", 3, "listening on ", path, ": ", std::strerror(EPIPE));
         },
         "[INFO] t.cpp:3 - listening on /run/tessel.sock: " + std::string(std::strerror(EPIPE)) + "\n"},
    };
    for (const auto& c : cases) {
        // Text already in the string must survive, since lines are appended to it rather than
        // replacing it.
        std::string text = "before\n";
        c.format(text);
        EXPECT_EQ(text, "before\n" + c.expected);
    }
}

TEST(DaemonLog, ABatchHoldsItsLinesBackAndWritesThemInOrder) {
    CaptureStderr();
    {
        LogBatch batch;
        batch.add("t.cpp", 1, "first");
        batch.add("t.cpp", 2, "second");
        // Reading the capture also ends it, so a new one has to be started before each further
        // step that may write.
        EXPECT_EQ(GetCapturedStderr(), "");
        CaptureStderr();
        batch.write();
        EXPECT_EQ(GetCapturedStderr(), "[INFO] t.cpp:1 - first\n[INFO] t.cpp:2 - second\n");
        CaptureStderr();
        // No write() follows: the batch's destructor puts this line out at the end of the scope.
        // It must appear alone, which shows that the earlier write() emptied the batch and nothing
        // is printed twice.
        batch.add("t.cpp", 3, "third");
    }
    EXPECT_EQ(GetCapturedStderr(), "[INFO] t.cpp:3 - third\n");
}

}  // namespace
}  // namespace tessel
