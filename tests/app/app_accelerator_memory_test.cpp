// Where the real programs put their pre-processing program in accelerator memory, on the simulated
// board: an address map or a daemon answer that would put it outside the program's own region is
// refused with one line, and the failures that repeat while the program runs (a stale daemon
// socket, an unwritable dump file) print one line per change, not one per attempt.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/fake_daemon.h"
#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

constexpr uint64_t kAreaStart = 0x180000000ULL;  // the simulated accelerator's memory area
constexpr uint64_t kAreaSize = 0x20000000ULL;
constexpr uint64_t kRegion = 0xF000000ULL;  // what app_visicam asks the daemon for
constexpr const char* kMap = "visicam/preprocess/addr_map.txt";

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string last_line(const std::string& text) {
    const auto lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// Replaces every `from` in the file at `path` by `to`.
void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path);
    ASSERT_NE(text.find(from), std::string::npos) << path;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;
}

// A socket file nobody listens on, as a crashed daemon leaves it.
void leave_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

class AcceleratorMemory : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        environment = {{"TESSEL_SOCKET", dir.file("tessel.sock")},
                       {"YOLOX_WS_PORT", std::to_string(stream_test::free_port())}};
    }
    WorkDir dir;
    std::map<std::string, std::string> environment;
};

// ---- Address maps whose area does not fit: refused at start-up, before anything is placed ----

// The refusal of an area of `size` bytes for a region of `region` bytes.
std::string size_refusal(uint64_t size, uint64_t region) {
    return "[ERROR] " + std::string(kMap) + " gives a pre-processing area of " + hex(size) +
           " bytes; it must be more than 0 and at most the " + hex(region) + " bytes of the accelerator memory region";
}

struct RefusedMap {
    const char* name;
    const char* program;
    const char* map_line;  // appended to the bundle's map: the later entry wins
    const char* area;      // VISICAM_SIM_AREA, or "" for the default area
    bool with_daemon;
    std::string refusal;  // the one line expected
};

void PrintTo(const RefusedMap& c, std::ostream* os) {
    *os << c.name;
}

class AddressMapRefused : public AcceleratorMemory, public ::testing::WithParamInterface<RefusedMap> {};

TEST_P(AddressMapRefused, EndsTheStartWithOneLineAndStatusOne) {
    const RefusedMap& c = GetParam();
    std::ofstream(dir.file(kMap), std::ios::app) << c.map_line << "\n";
    if (*c.area) environment["VISICAM_SIM_AREA"] = c.area;
    std::unique_ptr<ProgramRun> daemon;
    if (c.with_daemon) {
        daemon = std::make_unique<ProgramRun>("tessel_daemon", dir, std::vector<std::string>{}, environment, "daemon");
        ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon->err();
    }
    ProgramRun app(c.program, dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 1) << app.err();

    EXPECT_EQ(last_line(app.err()), c.refusal) << app.err();
    EXPECT_EQ(count_of(app.err(), "pre-processing area"), 1) << app.err();
    EXPECT_EQ(last_line(app.out()), "Application End");
    EXPECT_EQ(app.out().find("Main Loop Starts"), std::string::npos);
    if (daemon) {
        // Refused before the daemon was asked for a region.
        EXPECT_EQ(daemon->err().find("STARTADDRESS"), std::string::npos) << daemon->err();
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, AddressMapRefused,
    ::testing::Values(
        // 0xFF000000 + 16 MiB: 32-bit arithmetic wrapped this to an empty area.
        RefusedMap{"WrappingAt4GiB", "app_visicam", "tarvo_desc 0xFF000000 0x1000000", "", true,
                   size_refusal(0x100000000, kRegion)},
        // An end that does not fit 64 bits gives an area of 0 bytes.
        RefusedMap{"ZeroSize", "app_visicam", "tarvo_desc 0x7FFFFFFFFFFFFFFF 0x7FFFFFFFFFFFFFFF", "", true,
                   size_refusal(0, kRegion)},
        RefusedMap{"LargerThanTheRegion", "app_visicam", "tarvo_desc 0xF000000 0x1", "", true,
                   size_refusal(0x10000000, kRegion)},
        // The area is worked out from tarvo_desc; an object past it would land past the region's end.
        RefusedMap{"AnObjectPastTheArea", "app_visicam", "weight 0x604000 0x1000000", "", true,
                   "[ERROR] " + std::string(kMap) +
                       " places weight at 0x604000 (0x1000000 bytes) outside the pre-processing area of 0x1000000 "
                       "bytes from data_in at 0x0"},
        // Alone, app_visicam takes the top of the memory area: it must fit there as well.
        RefusedMap{"AloneLargerThanTheArea", "app_visicam", "tarvo_desc 0x8000000 0x1", "180000000,8000000", false,
                   size_refusal(0x9000000, 0x8000000)},
        // app_visicam_local's region is the whole memory area, which it places itself.
        RefusedMap{"LocalWrappingAt4GiB", "app_visicam_local", "tarvo_desc 0xFF000000 0x1000000", "", false,
                   size_refusal(0x100000000, kAreaSize)},
        RefusedMap{"LocalZeroSize", "app_visicam_local", "tarvo_desc 0x7FFFFFFFFFFFFFFF 0x7FFFFFFFFFFFFFFF", "", false,
                   size_refusal(0, kAreaSize)},
        RefusedMap{"LocalLargerThanTheArea", "app_visicam_local", "tarvo_desc 0x8000000 0x1", "180000000,8000000",
                   false, size_refusal(0x9000000, 0x8000000)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Address maps whose area fits: placed at the end of the daemon's region and run ----

struct PlacedMap {
    const char* name;
    const char* tarvo_desc_address;  // where the bundle's last object moves (its end fixes the size)
    uint64_t size;
};

void PrintTo(const PlacedMap& c, std::ostream* os) {
    *os << c.name;
}

class AddressMapPlaced : public AcceleratorMemory, public ::testing::WithParamInterface<PlacedMap> {};

TEST_P(AddressMapPlaced, InsideTheDaemonsRegionAndTheFramesArePreprocessed) {
    const PlacedMap& c = GetParam();
    // The object moves in the map and in the program that checks it, so the bundle still runs.
    for (const char* file : {kMap, "visicam/preprocess/tarvo_param_info.txt"})
        replace_in_file(dir.file(file), "tarvo_desc 0x680000 ",
                        std::string("tarvo_desc ") + c.tarvo_desc_address + " ");
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon.err();
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes of preprocess output")) << app.err();

    EXPECT_NE(daemon.err().find("sent STARTADDRESS with size " + std::to_string(kRegion) + " preruntime " +
                                std::to_string(c.size)),
              std::string::npos)
        << daemon.err();
    std::smatch answer;
    const std::string out = app.out();
    ASSERT_TRUE(std::regex_search(out, answer, std::regex(R"(STARTADDRESS response: runtime=(\d+) preruntime=(\d+))")))
        << out;
    const uint64_t runtime = std::stoull(answer[1]), pre = std::stoull(answer[2]);
    EXPECT_EQ(runtime, kAreaStart);
    EXPECT_EQ(pre, runtime + kRegion - c.size) << "the area ends where the region ends";
    EXPECT_EQ(app.err().find("pre-processing area"), std::string::npos) << app.err();

    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Maps, AddressMapPlaced,
                         ::testing::Values(PlacedMap{"Normal", "0x680000", 0x1000000},
                                           // Ends exactly at 0xF000000: the area is the whole region.
                                           PlacedMap{"ExactlyTheRegion", "0xEFFFD00", kRegion}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A daemon that answers with a pre-processing area outside the region it granted ----

struct BadAnswer {
    const char* name;
    uint64_t preruntime_address;
    bool at_start;  // else on joining the daemon once running (after start-up)
};

void PrintTo(const BadAnswer& c, std::ostream* os) {
    *os << c.name;
}

class DaemonAnswerOutside : public AcceleratorMemory, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(DaemonAnswerOutside, IsRefusedWithOneLineAndNothingIsLoadedThere) {
    const BadAnswer& c = GetParam();
    const std::string socket = dir.file("tessel.sock");
    std::unique_ptr<FakeDaemon> daemon;
    if (c.at_start) daemon = std::make_unique<FakeDaemon>(socket, kAreaStart, c.preruntime_address, true);
    ProgramRun app("app_visicam", dir, {}, environment);
    if (!c.at_start) {
        // Running alone first; the daemon that appears is joined at the next frame.
        ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
        daemon = std::make_unique<FakeDaemon>(socket, kAreaStart, c.preruntime_address, true);
    }
    ASSERT_EQ(app.wait_exit(), c.at_start ? 1 : 255) << app.err();

    const std::string refusal = "[ERROR] The tessel daemon granted the region at " + hex(kAreaStart) + " (" +
                                hex(kRegion) + " bytes) but placed the pre-processing area at " +
                                hex(c.preruntime_address) +
                                " (0x1000000 bytes), outside it; that memory is not "
                                "this program's";
    EXPECT_EQ(count_of(app.err(), refusal + "\n"), 1) << app.err();
    EXPECT_EQ(count_of(app.err(), "pre-processing area"), 1) << app.err();
    EXPECT_EQ(last_line(app.out()), "Application End");
    // The region was asked for and nothing more: no turn, so nothing was loaded into it.
    const auto records = daemon->conversation();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, DaemonAnswerOutside,
                         ::testing::Values(BadAnswer{"AtStartPastTheRegionsEnd", kAreaStart + kRegion, true},
                                           BadAnswer{"AtStartBelowTheRegion", kAreaStart - 0x1000000, true},
                                           BadAnswer{"OnJoiningPastTheRegionsEnd", kAreaStart + kRegion, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures that repeat while the program runs ----

// Frames the inference thread finished, from the program's output.
int inferences(const std::string& out) {
    return count_of(out, "[TIME] GetResult() Processing Time");
}

TEST_F(AcceleratorMemory, AStaleDaemonSocketCostsOneLineNotOnePerFrame) {
    leave_stale_socket(dir.file("tessel.sock"));
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    const int frames_before = inferences(app.out());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_GE(inferences(app.out()) - frames_before, 30) << "the program kept running frames";
    EXPECT_EQ(count_of(app.err(), "[TesselClient] connect: " + std::string(std::strerror(ECONNREFUSED)) + "\n"), 1)
        << app.err();
    EXPECT_EQ(count_of(app.err(), "[TesselClient]"), 1) << app.err();

    // A daemon in its place: the one line of the change, and the program moves into its region.
    std::filesystem::remove(dir.file("tessel.sock"));
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    ASSERT_TRUE(app.wait_for_out("[TesselClient] Received STARTADDRESS response")) << app.err();
    EXPECT_EQ(count_of(app.out(), "[TesselClient] Connected to the daemon at " + dir.file("tessel.sock") + "\n"), 1)
        << app.out();
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(AcceleratorMemory, AnUnwritableDumpFileCostsOneLineOverManyFrames) {
    std::filesystem::create_directory(dir.file("preprocess_output.bin"));
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(wait_until([&] { return inferences(app.out()) >= 60; })) << app.err();
    EXPECT_EQ(count_of(app.err(), "preprocess_output.bin"), 1) << app.err();
    EXPECT_NE(app.err().find("[ERROR] Failed to open preprocess_output.bin for writing: " +
                             std::string(std::strerror(EISDIR)) + "; not tried again\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(app.out().find("Saved"), std::string::npos);
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

}  // namespace
}  // namespace app_test
