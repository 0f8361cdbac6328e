// The running configuration and its reload: a good file applies at the next decode with one line,
// a bad one leaves the running configuration with the error line, and readers on other threads
// always see a whole configuration.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/active_config.h"
#include "postproc/output_decode.h"

namespace {

// Gives each test its own configuration, a temporary file to load it from and a sink that collects
// the reported lines. The tests write the file, load it once, then pair request_reload with
// at_decode, which does the reload and reports through the sink. The line list has no lock, so
// only one thread may call at_decode with this sink, and others must join it before reading.
class Reload : public testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load follows.
    void write(const std::string& text) const { std::ofstream(path) << text; }
    void TearDown() override { std::remove(path.c_str()); }

    std::vector<std::string> lines;
    config::ActiveConfig::LineSink sink = [this](const std::string& line) { lines.push_back(line); };
    // The process id keeps test processes running in parallel off each other's file.
    const std::string path = testing::TempDir() + "/active_config_test_" + std::to_string(::getpid()) + ".yaml";
    config::ActiveConfig active;
};

const char* const kOneZone = "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n";
// Has one mask and no zones, the reverse of kOneZone, so a mixture of the two can be recognised.
const char* const kMaskAndFilter =
    "objects:\n  filters:\n    person: {min_area: 10}\n    car: {min_area: 10}\nmasks:\n  - [[0, 0], [64, 0], [0, "
    "48]]\n";

TEST_F(Reload, WithoutAFileTheDefaultsRunAndAReloadSaysSo) {
    EXPECT_EQ(active.load("", label_file_map), std::nullopt);
    const auto before = active.current();
    EXPECT_TRUE(before->zones.empty());
    EXPECT_EQ(before->labels.size(), label_file_map.size());
    active.request_reload();
    EXPECT_EQ(active.at_decode(sink), before);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[CONFIG] no configuration file (VISICAM_CONFIG is not set); nothing to reload"});
}

TEST_F(Reload, ABadFileAtStartIsItsErrorLine) {
    write("draw_zones: 3\n");
    EXPECT_EQ(active.load(path, label_file_map), path + ":1:13: draw_zones must be true or false");
}

TEST_F(Reload, AGoodFileAppliesAtTheNextDecodeAndABadOneKeepsTheRunningOne) {
    write(kOneZone);
    ASSERT_EQ(active.load(path, label_file_map), std::nullopt);
    const auto first = active.at_decode(sink);
    EXPECT_EQ(first->zones.size(), 1u);

    write(kMaskAndFilter);
    EXPECT_EQ(active.at_decode(sink), first) << "nothing is read until a reload is asked for";
    active.request_reload();
    const auto second = active.at_decode(sink);
    // A reload replaces the configuration rather than merging into it, so the zone from the first
    // file is gone.
    EXPECT_TRUE(second->zones.empty());
    EXPECT_EQ(second->masks.size(), 1u);
    EXPECT_EQ(active.current(), second);
    EXPECT_EQ(first->zones.size(), 1u) << "a holder keeps the configuration it had";

    write("masks:\n  - [[0, 0], [64, 0]]\n");
    active.request_reload();
    EXPECT_EQ(active.at_decode(sink), second);
    // The failed request is used up by the first decode; a second attempt here would add another
    // error line to the list compared below.
    EXPECT_EQ(active.at_decode(sink), second);
    // Comparing the whole list also proves that the initial load and the decodes without a request
    // report nothing.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[CONFIG] reloaded " + path + ": 0 zones, 1 mask, filters for person, car",
                                        "[CONFIG] " + path +
                                            ":2:5: mask: a polygon needs at least 3 points; keeping the running "
                                            "configuration"}));
}

// A signal thread asks, the decoding thread reloads, an image thread reads: every reader sees one
// of the two whole configurations, and the last request is never lost.
TEST_F(Reload, RequestsFromAnotherThreadReachTheDecodingThread) {
    write(kOneZone);
    ASSERT_EQ(active.load(path, label_file_map), std::nullopt);
    std::atomic<bool> done{false};
    std::atomic<int> decodes{0};
    std::thread decoding([&] {
        // Only this thread calls at_decode, so the sink and the line list stay on it until the
        // join.
        while (!done.load()) {
            const auto c = active.at_decode(sink);
            EXPECT_TRUE(c->zones.size() == 1 || c->masks.size() == 1);
            decodes.fetch_add(1);
        }
    });
    std::thread drawing([&] {
        while (!done.load()) {
            const auto c = active.current();
            // One zone with no mask, or one mask with no zone: both at once, or neither, would
            // mean a half-replaced configuration.
            EXPECT_TRUE((c->zones.size() == 1 && c->masks.empty()) || (c->zones.empty() && c->masks.size() == 1));
        }
    });
    // These reloads read the same file again, so the configuration is reloaded repeatedly while
    // the drawing thread reads it.
    for (int i = 0; i < 20; ++i) {
        const int seen = decodes.load();
        active.request_reload();
        while (decodes.load() < seen + 2) std::this_thread::yield();  // the request has been taken
    }
    write(kMaskAndFilter);
    const int seen = decodes.load();
    active.request_reload();
    while (decodes.load() < seen + 2) std::this_thread::yield();
    done.store(true);
    // Joining first makes the lines written by the decoding thread visible here without a lock.
    decoding.join();
    drawing.join();
    EXPECT_EQ(active.current()->masks.size(), 1u);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // reported.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[CONFIG] reloaded " + path + ": 0 zones, 1 mask, filters for person, car");
}

}  // namespace
