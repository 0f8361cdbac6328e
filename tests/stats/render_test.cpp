// The texts of /healthz, /api/stats and /metrics, from registries fed by hand.
#include "stats/render.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "stats/registry.h"
#include "tests/stats/fake_clock.h"

namespace {

using nlohmann::json;
using stats::Counter;
using stats::DaemonState;
using stats::Timing;
using stats_test::FakeClock;
using stats_test::kMillisecond;
using stats_test::kSecond;

// One row of the health test: how long ago the last picture and the last detections came, the
// states told to the registry, and the verdict expected. The reason is compared in full, so a
// change of wording shows up here.
struct HealthCase {
    const char* name;
    double picture_age, detections_age;  // seconds; negative: never
    const char* camera_state;
    DaemonState daemon;
    bool ok;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const HealthCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthCheck : public ::testing::TestWithParam<HealthCase> {};

// Turns ages into events on the fake clock: the clock is set back to the moment of an event, the
// event is recorded, and the clock returns to the present before the snapshot is judged.
TEST_P(HealthCheck, SaysWhatIsStaleAndWhy) {
    const HealthCase& c = GetParam();
    FakeClock clock;
    const auto registry = std::make_unique<stats::Registry>(clock.reader());
    registry->set_camera_state(c.camera_state);
    registry->set_daemon(c.daemon);
    // Ten seconds exceed the largest age in the table, 5.0 s, so no event lands before the
    // registry's start.
    clock.ns += 10 * kSecond;  // the program has run for 10 s
    // Both ages are taken from this saved value because clock.ns itself is moved below; the second
    // event may therefore lie before the first.
    const std::int64_t now = clock.ns;
    if (c.picture_age >= 0) {
        // An age of 3.2 s puts the clock at 6.8 s after the start.
        clock.ns = now - static_cast<std::int64_t>(c.picture_age * kSecond);
        registry->picture_published(clock.ns, 1);
    }
    if (c.detections_age >= 0) {
        clock.ns = now - static_cast<std::int64_t>(c.detections_age * kSecond);
        registry->detections_published(clock.ns);
    }
    // Without this step the snapshot would be taken at the moment of the last event, and that
    // event would look brand new.
    clock.ns = now;
    const stats::Health h = stats::health(registry->snapshot());
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.reason, c.reason);
}

// The rows fix the limits and the wording: an age of exactly 2.0 s still passes, 3.2 s does not.
// The camera state explains a picture problem, a lost daemon explains a detections problem, and
// two problems are joined with a semicolon, the picture first. A line break in the state text
// becomes a space. The function at the end supplies test names, which GoogleTest wants unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    States, HealthCheck,
    ::testing::Values(
        HealthCase{"Fresh", 0.1, 0.5, "streaming", DaemonState::connected, true, "ok"},
        HealthCase{"JustFreshEnough", 2.0, 2.0, "", DaemonState::none, true, "ok"},
        HealthCase{"StalePicture", 3.2, 0.1, "stalled", DaemonState::none, false,
                   "no picture for 3.2 s: camera stalled"},
        HealthCase{"StaleDetectionsDaemonLost", 0.1, 5.0, "streaming", DaemonState::lost, false,
                   "no detections for 5.0 s: accelerator daemon lost"},
        HealthCase{"StaleDetections", 0.1, 5.0, "", DaemonState::connected, false, "no detections for 5.0 s"},
        HealthCase{"NothingYet", -1, -1, "", DaemonState::none, false, "no picture yet; no detections yet"},
        HealthCase{"NoDetectionsYetDaemonLost", 0.5, -1, "", DaemonState::lost, false,
                   "no detections yet: accelerator daemon lost"},
        HealthCase{"StateTextStaysOneLine", 4.0, 0.0, "bad\nstate", DaemonState::none, false,
                   "no picture for 4.0 s: camera bad state"}),
    [](const auto& info) { return std::string(info.param.name); });

// A registry with a little of everything, a second into its run.
class Fed : public ::testing::Test {
protected:
    // Takes frames through the calls of a whole pipeline with fixed durations, so that sums and
    // percentiles can be worked out by hand. A round moves the clock 30 ms; ten rounds take 0.3 s.
    // The client must be connected first, since sends and drops are booked on its id.
    void feed(int frames) {
        for (int i = 0; i < frames; ++i) {
            const std::int64_t captured = clock.ns;
            // The flags say whether inference and the image side took the frame. Inference gets
            // the even rounds: 5 of 10, or 3 of 5.
            registry->frame_delivered(i % 2 == 0, true);
            registry->accelerator_wait(0.0004);
            registry->stage_time(Timing::pre, 0.003);
            registry->stage_time(Timing::inference, 0.020);
            registry->stage_time(Timing::post, 0.002);
            registry->detections_published(captured);
            registry->stage_time(Timing::encode, 0.006);
            registry->stage_time(Timing::image, 0.012);
            // The clock moves between capture and publishing, which makes capture_to_picture and
            // capture_to_sent 30 ms. The stage times above are passed in as numbers and do not
            // depend on it.
            clock.ns += 30 * kMillisecond;
            registry->picture_published(captured, 50'000);
            registry->json_published(200);
            registry->clientSent(client, StreamProtocol::mjpeg, 50'000, captured);
            registry->clientDropped(client, StreamProtocol::mjpeg, 1);
        }
    }
    void SetUp() override {
        // The quotes in the camera name make both renderers escape something.
        registry->set_info("visicam", "/dev/video0 \"front\"");
        registry->set_camera_state("streaming");
        registry->set_daemon(DaemonState::connected, 0x0, 0xF000000);
        client = registry->clientConnected(StreamProtocol::mjpeg);
        feed(10);
        // The ten frames took 0.3 s, so the clock now stands 1.3 s after the start. The tests
        // count on a window of 1.0 s with all ten frames in it.
        clock.ns += kSecond;
    }

    // Has to stand before registry: members are initialised in order of declaration, and the
    // registry's initialiser calls clock.reader().
    FakeClock clock;
    std::unique_ptr<stats::Registry> registry = std::make_unique<stats::Registry>(clock.reader());
    std::uint64_t client = 0;
};

// Renders one snapshot and reads it back through the JSON parser, so the checks are on values and
// not on layout or key order.
TEST_F(Fed, JsonDocumentHoldsRatesPercentilesCountersStatesAndSeries) {
    // Fresh pictures for the health part.
    registry->picture_published(clock.ns, 1);
    registry->detections_published(0);
    const json doc = json::parse(stats::render_json(registry->snapshot()));
    EXPECT_EQ(doc["model_dir"], "visicam");
    EXPECT_EQ(doc["camera"], "/dev/video0 \"front\"");
    EXPECT_EQ(doc["camera_state"], "streaming");
    EXPECT_EQ(doc["daemon"]["state"], "connected");
    EXPECT_EQ(doc["daemon"]["region_size"], 0xF000000);
    EXPECT_EQ(doc["health"]["ok"], true);
    EXPECT_EQ(doc["health"]["reason"], "ok");
    EXPECT_DOUBLE_EQ(doc["window_s"].get<double>(), 1.0);
    EXPECT_EQ(doc["counters"]["frames_delivered"], 10);
    EXPECT_EQ(doc["counters"]["frames_to_inference"], 5);
    // Ten from feed() and the extra picture published above.
    EXPECT_EQ(doc["counters"]["pictures_published"], 11);
    EXPECT_EQ(doc["counters"]["pictures_dropped"], 10);
    // 10 frames over a window of 1.0 s.
    EXPECT_DOUBLE_EQ(doc["rates"]["frames_delivered"].get<double>(), 10.0);
    // Percentiles are accepted within an eighth of the true value: 0.020 s may come out anywhere
    // from 0.0175 to 0.0225.
    EXPECT_NEAR(doc["times"]["inference"]["p50"].get<double>(), 0.020, 0.020 * 0.125);
    // The extra picture has zero latency, but one such value beside ten of 30 ms cannot pull the
    // 95th percentile down.
    EXPECT_NEAR(doc["times"]["capture_to_picture"]["p95"].get<double>(), 0.030, 0.030 * 0.125);
    EXPECT_EQ(doc["times"]["inference"]["count"], 10);
    EXPECT_TRUE(doc["times"]["capture_to_sent"]["p50"].is_number());
    EXPECT_EQ(doc["clients"]["connected"]["mjpeg"], 1);
    // ASSERT and not EXPECT, because the next lines index element 0 and operator[] on a const json
    // does not check the range.
    ASSERT_EQ(doc["clients"]["list"].size(), 1u);
    EXPECT_EQ(doc["clients"]["list"][0]["sent"], 10);
    EXPECT_EQ(doc["clients"]["list"][0]["protocol"], "mjpeg");
    const json& delivered = doc["series"]["counts"]["frames_delivered"];
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(stats::kWindowSeconds));
    // The newest second stands last. It holds all ten frames although they were delivered between
    // 0 and 0.27 s and the clock is at 1.3 s.
    EXPECT_EQ(delivered.back(), 10);
    const json& pre = doc["series"]["p50"]["pre"];
    ASSERT_EQ(pre.size(), static_cast<std::size_t>(stats::kWindowSeconds));
    // The series has its full length even this early in the run. A second without a measurement is
    // null, which a reader can tell apart from a measured zero.
    EXPECT_TRUE(pre.front().is_null());
    EXPECT_NEAR(pre.back().get<double>(), 0.003, 0.003 * 0.125);
}

// Sample lines of an exposition: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The last space separates name and value, because label values may contain spaces
        // themselves, as the camera name does. This relies on sample lines without a timestamp;
        // with one, the timestamp would be taken for the value.
        const auto space = line.rfind(' ');
        // A value that is not a number makes stod throw, which fails the calling test. A repeated
        // name overwrites the earlier sample, so duplicates go unnoticed here.
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// Looks samples up by their full name with labels; at() throws when one is missing, and GoogleTest
// reports that as a failure.
TEST_F(Fed, MetricsHaveHistogramsCountersAndNoPerClientLabels) {
    const std::string text = stats::render_prometheus(registry->snapshot());
    const auto values = samples(text);
    EXPECT_EQ(values.at("visicam_camera_frames_total"), 10);
    EXPECT_EQ(values.at("visicam_frames_taken_total{consumer=\"inference\"}"), 5);
    EXPECT_EQ(values.at("visicam_frames_taken_total{consumer=\"image\"}"), 10);
    // Ten sends of 50,000 bytes.
    EXPECT_EQ(values.at("visicam_sent_bytes_total{protocol=\"mjpeg\"}"), 500'000);
    EXPECT_EQ(values.at("visicam_dropped_total{protocol=\"mjpeg\"}"), 10);
    // 3 ms: above the 0.0025 bound, within 0.005.
    EXPECT_EQ(values.at("visicam_stage_seconds_bucket{stage=\"pre\",le=\"0.0025\"}"), 0);
    // Buckets are cumulative: a 3 ms sample counts in 0.005 and in each larger bound up to +Inf,
    // so both lines show all ten.
    EXPECT_EQ(values.at("visicam_stage_seconds_bucket{stage=\"pre\",le=\"0.005\"}"), 10);
    EXPECT_EQ(values.at("visicam_stage_seconds_bucket{stage=\"pre\",le=\"+Inf\"}"), 10);
    // 10 times 0.003 s. The sum is built from the exact durations and not from bucket bounds; the
    // tolerance covers binary rounding alone.
    EXPECT_NEAR(values.at("visicam_stage_seconds_sum{stage=\"pre\"}"), 0.03, 1e-9);
    EXPECT_EQ(values.at("visicam_stage_seconds_count{stage=\"pre\"}"), 10);
    EXPECT_EQ(values.at("visicam_latency_seconds_count{latency=\"capture_to_sent\"}"), 10);
    // The waits of 0.4 ms fall within the 0.5 ms bound.
    EXPECT_EQ(values.at("visicam_accelerator_wait_seconds_bucket{le=\"0.0005\"}"), 10);
    // The daemon state is a set of samples, one per state: 1 for the current state and 0 for the
    // others.
    EXPECT_EQ(values.at("visicam_daemon_state{state=\"connected\"}"), 1);
    EXPECT_EQ(values.at("visicam_daemon_state{state=\"lost\"}"), 0);
    EXPECT_EQ(values.at("visicam_clients{protocol=\"mjpeg\"}"), 1);
    // In the exposition a quote inside a label value is written with a backslash before it, hence
    // the triple backslashes in this literal. Using count() instead of at() lets a mismatch print
    // the whole text.
    EXPECT_EQ(values.count("visicam_info{version=\"" + std::string(stats::build_version()) +
                           "\",model_dir=\"visicam\",camera=\"/dev/video0 \\\"front\\\"\"}"),
              1u)
        << text;
    // A label with a client's id would start a new time series with each connection, so ids must
    // stay out of the metrics. Searching at position 0 with rfind is a test for the prefix.
    for (const auto& [name, value] : values) {
        EXPECT_EQ(name.rfind("visicam_", 0), 0u) << name;
        EXPECT_EQ(name.find("client="), std::string::npos) << name;
        EXPECT_EQ(name.find("id="), std::string::npos) << name;
    }
}

// promtool check metrics reads the exposition on standard input and lints it.
std::string promtool_check(const std::string& text, int& status) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("visicam_metrics_" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before promtool opens the file.
    std::ofstream(file) << text;
    // Standard error is merged into the pipe so that complaints written there reach the returned
    // text.
    const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // pclose() waits for the command and gives its wait status, 0 on success. A pipe that could
    // not be opened gives -1, so callers that expect 0 fail in both cases.
    status = pipe == nullptr ? -1 : ::pclose(pipe);
    // Comes after pclose(), when the command has finished reading.
    std::filesystem::remove(file);
    return output;
}

TEST_F(Fed, MetricsPassPromtoolAndCountersOnlyGrowBetweenScrapes) {
    // The skip covers the comparison of the two scrapes as well, not just the lint.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    const std::string first = stats::render_prometheus(registry->snapshot());
    int status = 0;
    const std::string lint = promtool_check(first, status);
    EXPECT_EQ(status, 0) << lint << first;
    // Silence is demanded besides status 0, so a remark that leaves the status alone fails too.
    EXPECT_EQ(lint, "") << first;

    // More frames, a client that comes and goes, then the second scrape.
    const auto other = registry->clientConnected(StreamProtocol::json);
    registry->clientSent(other, StreamProtocol::json, 300, 0);
    // Closing the client must not take its sends out of the totals; the last check of this test
    // depends on that.
    registry->clientClosed(other);
    feed(5);
    const std::string second = stats::render_prometheus(registry->snapshot());
    const auto before = samples(first), after = samples(second);
    // Picks the series that may not fall: names ending in _total, _count or _sum, with or without
    // labels, and buckets, which have at least the le label. Gauges such as visicam_clients are
    // left out because they may go down.
    const std::regex monotonic(R"(_total(\{|$)|_bucket\{|_count(\{|$)|_sum(\{|$))");
    int compared = 0;
    for (const auto& [name, value] : before) {
        if (!std::regex_search(name, monotonic)) continue;
        // A series that was there at the first scrape has to stay. ASSERT stops the test before
        // at() would throw.
        ASSERT_EQ(after.count(name), 1u) << name << " vanished";
        EXPECT_GE(after.at(name), value) << name;
        ++compared;
    }
    // Guards the loop itself: if the pattern stopped matching, nothing would be compared and the
    // test would pass without proving anything.
    EXPECT_GT(compared, 100);
    // Strict growth, from 10 to 15 frames, shows that the second scrape is not a repeat of the
    // first.
    EXPECT_GT(after.at("visicam_camera_frames_total"), before.at("visicam_camera_frames_total"));
    EXPECT_GT(after.at("visicam_sent_total{protocol=\"json\"}"), before.at("visicam_sent_total{protocol=\"json\"}"));
}

}  // namespace

namespace {

// Names from outside that are not UTF-8 (a file name in Latin-1, a cut sequence) or carry control
// characters: both texts still come out, valid, with U+FFFD in place of each stray byte.
TEST_F(Fed, TextThatIsNotUtf8BecomesReplacementCharactersInBothTexts) {
    // As UTF-8, e8 and e9 would each begin a three-byte sequence, but a plain letter follows, so
    // just that one byte is replaced. A hex escape swallows all hex digits after it; it ends
    // properly here because l and o are not hex digits.
    registry->set_info("mod\xe8les", "Network Camera file:///srv/Vid\xe9o.mp4");
    // The first two bytes of a three-byte sequence, with the third cut off.
    registry->set_camera_state("cut \xe2\x82");
    const auto snapshot = registry->snapshot();
    std::string text;
    // By default nlohmann's dump() throws on invalid UTF-8, so the text has to be repaired before
    // it is serialised.
    ASSERT_NO_THROW(text = stats::render_json(snapshot));
    const json doc = json::parse(text);
    EXPECT_EQ(doc["camera"], "Network Camera file:///srv/Vid\xef\xbf\xbdo.mp4");
    EXPECT_EQ(doc["model_dir"], "mod\xef\xbf\xbdles");
    // Checks the beginning alone, which leaves open whether the two stray bytes become one
    // replacement character or two.
    EXPECT_EQ(doc["camera_state"].get<std::string>().rfind("cut \xef\xbf\xbd", 0), 0u) << doc["camera_state"];

    const std::string metrics = stats::render_prometheus(snapshot);
    EXPECT_NE(metrics.find("camera=\"Network Camera file:///srv/Vid\xef\xbf\xbdo.mp4\""), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("model_dir=\"mod\xef\xbf\xbdles\""), std::string::npos);
    EXPECT_EQ(metrics.find('\xe9'), std::string::npos);
    // Here a missing promtool drops the lint and keeps the checks above, unlike the test that
    // skips itself.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        int status = 0;
        const std::string lint = promtool_check(metrics, status);
        EXPECT_EQ(status, 0) << lint;
    }
}

}  // namespace

namespace {

// Every output kind with its clients, sends and skips; an extra output (the RTSP re-stream)
// appears with its URL only while it is registered.
TEST_F(Fed, OutputsPerKindAndAnExtraOutputWhileRegistered) {
    const auto stream = registry->clientConnected(StreamProtocol::http_mjpeg);
    for (int i = 0; i < 3; ++i) registry->clientSent(stream, StreamProtocol::http_mjpeg, 40'000, clock.ns);
    registry->clientDropped(stream, StreamProtocol::http_mjpeg, 2);
    // A still is a connection of its own that closes after one send, so the kind ends with 0
    // clients and 4 sent.
    for (int i = 0; i < 4; ++i) {
        const auto still = registry->clientConnected(StreamProtocol::still);
        registry->clientSent(still, StreamProtocol::still, 30'000, clock.ns);
        registry->clientClosed(still);
    }
    const auto tracks = registry->clientConnected(StreamProtocol::tracks);
    registry->clientSent(tracks, StreamProtocol::tracks, 100, 0);

    json doc = json::parse(stats::render_json(registry->snapshot()));
    // The whole object is compared, so a missing kind or an unexpected one fails as well. Kinds
    // without traffic are listed with zeros.
    const json expected_outputs = {
        {"mjpeg", {{"clients", 1}, {"sent", 10}, {"skipped", 10}}},
        {"json", {{"clients", 0}, {"sent", 0}, {"skipped", 0}}},
        {"tracks", {{"clients", 1}, {"sent", 1}, {"skipped", 0}}},
        {"http_mjpeg", {{"clients", 1}, {"sent", 3}, {"skipped", 2}}},
        {"still", {{"clients", 0}, {"sent", 4}, {"skipped", 0}}},
    };
    EXPECT_EQ(doc["outputs"], expected_outputs);
    EXPECT_EQ(doc["output_urls"], json({{"latest_jpg", "/latest.jpg"}, {"stream_mjpeg", "/stream.mjpeg"}}));
    // The WebSocket counters and their latency stay those of the viewer's protocols.
    EXPECT_EQ(doc["counters"]["pictures_sent"], 10);
    // The message on the tracks protocol is not counted as json, just as the 3 stream pictures and
    // 4 stills are missing from the 10 above.
    EXPECT_EQ(doc["counters"]["json_sent"], 0);
    EXPECT_EQ(doc["times"]["capture_to_sent"]["count"], 10);
    EXPECT_EQ(doc["clients"]["list"].size(), 3u) << "mjpeg, http_mjpeg and tracks are connected";

    // The registry gets a callback for the figures, in the order clients, sent, skipped, encoded
    // frames.
    registry->set_extra_output("rtsp", "rtsp://:8554/visicam", [] { return stats::ExtraOutputFigures{2, 50, 7, 60}; });
    doc = json::parse(stats::render_json(registry->snapshot()));
    EXPECT_EQ(doc["outputs"]["rtsp"], json({{"clients", 2}, {"sent", 50}, {"skipped", 7}, {"encoded_frames", 60}}));
    EXPECT_EQ(doc["output_urls"]["rtsp"], "rtsp://:8554/visicam");
    std::string metrics = stats::render_prometheus(registry->snapshot());
    auto values = samples(metrics);
    EXPECT_EQ(values.at("visicam_output_clients{output=\"rtsp\"}"), 2);
    EXPECT_EQ(values.at("visicam_output_sent_total{output=\"http_mjpeg\"}"), 3);
    EXPECT_EQ(values.at("visicam_output_skipped_total{output=\"rtsp\"}"), 7);
    EXPECT_EQ(values.at("visicam_output_encoded_frames_total{output=\"rtsp\"}"), 60);
    EXPECT_EQ(values.at("visicam_output_sent_total{output=\"still\"}"), 4);
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        int status = 0;
        const std::string lint = promtool_check(metrics, status);
        EXPECT_EQ(status, 0) << lint << metrics;
    }

    // An empty URL and no callback under the same name remove the output again.
    registry->set_extra_output("rtsp", "", nullptr);
    doc = json::parse(stats::render_json(registry->snapshot()));
    EXPECT_FALSE(doc["outputs"].contains("rtsp"));
    EXPECT_FALSE(doc["output_urls"].contains("rtsp"));
    metrics = stats::render_prometheus(registry->snapshot());
    // Searches the raw text, so comment lines may not mention the output either.
    EXPECT_EQ(metrics.find("rtsp"), std::string::npos);
    // The extra output was the one source of this metric, so its header has to go together with
    // the samples.
    EXPECT_EQ(metrics.find("visicam_output_encoded_frames_total"), std::string::npos);
}

// Zone occupancy: a JSON object by zone, and one gauge sample per zone and label ("all"
// included), label values escaped as the exposition format wants.
TEST_F(Fed, ZoneOccupancyInBothTexts) {
    registry->set_event_source([] {
        stats::EventFigures figures;
        // A zone is given as its name, the count for all labels, and the counts by label. The odd
        // label contains quotes and a backslash, which both formats must escape.
        figures.zones = {{"driveway", 2, {{"person", 0}, {"car", 2}}}, {"path", 1, {{"odd \"label\"\\", 1}}}};
        return figures;
    });
    const auto snapshot = registry->snapshot();
    const json doc = json::parse(stats::render_json(snapshot));
    // In the raw string the backslashes belong to JSON, so the key parses back to the label as it
    // was set. Object comparison ignores the order of keys.
    EXPECT_EQ(doc["zones"], json::parse(R"({"driveway": {"all": 2, "person": 0, "car": 2},
                                            "path": {"all": 1, "odd \"label\"\\": 1}})"));

    const std::string metrics = stats::render_prometheus(snapshot);
    const auto found = samples(metrics);
    EXPECT_EQ(found.at(R"(visicam_zone_objects{zone="driveway",label="all"})"), 2);
    // A label with a count of zero still gets its sample.
    EXPECT_EQ(found.at(R"(visicam_zone_objects{zone="driveway",label="person"})"), 0);
    EXPECT_EQ(found.at(R"(visicam_zone_objects{zone="driveway",label="car"})"), 2);
    EXPECT_EQ(found.at(R"(visicam_zone_objects{zone="path",label="odd \"label\"\\"})"), 1);
    // samples() drops lines that begin with #, so the type is looked for in the raw text.
    EXPECT_NE(metrics.find("# TYPE visicam_zone_objects gauge\n"), std::string::npos);
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        int status = 0;
        const std::string lint = promtool_check(metrics, status);
        EXPECT_EQ(status, 0) << lint << metrics;
    }
}

}  // namespace
