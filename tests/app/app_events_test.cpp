// app_visicam's tracks and events on the scenario camera with the reference detector, against the
// truth of the delivered frames: one event per object seen whole for a second and none without an
// object, every object followed by one track id (through the crossing's occlusion too), "new" and
// "end" on time; the best snapshot; the HTTP API; the tracks protocol's text.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/app/program_run.h"
#include "tests/mqtt/mqtt_broker.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

// VISICAM_EVENT_TIMEOUT: longer than the crossing's occlusion (0.67 s), so an object hidden there
// keeps its event.
constexpr double kTimeout = 1.0;
constexpr double kFramesPerSecond = 30;
constexpr double kSlack = 0.5;  // "new" after the object is whole, "end" after timeout + this

std::string scenario_path(const std::string& name) {
    return std::string(VISICAM_SOURCE_DIR) + "/tools/scenarios/" + name;
}

using Box = std::array<double, 4>;  // x1, y1, x2, y2

double iou(const Box& a, const Box& b) {
    const double w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const double h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (w <= 0 || h <= 0) return 0;
    const double common = w * h;
    return common / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - common);
}

struct TruthObject {
    int id;
    std::string name;
    Box box;
    double visible;
};

// Truth lines by camera frame.
std::map<long, std::vector<TruthObject>> read_truth(const std::string& path) {
    std::map<long, std::vector<TruthObject>> frames;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        const nlohmann::json line = nlohmann::json::parse(text);
        auto& objects = frames[line.at("frame").get<long>()];
        for (const auto& o : line.at("objects")) {
            const double cx = o.at("cx").get<double>(), cy = o.at("cy").get<double>();
            const double w = o.at("w").get<double>(), h = o.at("h").get<double>();
            objects.push_back({o.at("id").get<int>(), o.at("name").get<std::string>(),
                               Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}, o.at("visible").get<double>()});
        }
    }
    return frames;
}

// What the tracks protocol said about one decoded frame.
struct TracksFrame {
    double time;
    std::vector<std::pair<std::string, Box>> tracks;  // id, box
};

std::map<long, TracksFrame> read_tracks(const nlohmann::json& texts) {
    std::map<long, TracksFrame> frames;
    for (const auto& text : texts) {
        const nlohmann::json j = nlohmann::json::parse(text.get<std::string>());
        TracksFrame& f = frames[j.at("frame").get<long>()];
        f.time = j.at("time").get<double>();
        for (const auto& t : j.at("tracks")) {
            EXPECT_TRUE(t.contains("label") && t.contains("class") && t.contains("score")) << t;
            EXPECT_EQ(t.at("velocity").size(), 2u) << t;
            f.tracks.emplace_back(t.at("id").get<std::string>(), t.at("box").get<Box>());
        }
    }
    return frames;
}

// Capture time of camera frame `frame` from the nearest decoded one (the camera runs at 30 fps).
double time_of(const std::map<long, TracksFrame>& decoded, long frame) {
    auto it = decoded.lower_bound(frame);
    if (it == decoded.end() || (it != decoded.begin() && frame - std::prev(it)->first < it->first - frame)) --it;
    return it->second.time + static_cast<double>(frame - it->first) / kFramesPerSecond;
}

// The track id an event belongs to ("<track id>" or "<track id>-<n>").
std::string track_of_event(const std::string& event_id) {
    const size_t dash = event_id.rfind('-');
    const size_t first_dash = event_id.find('-');
    return dash != first_dash ? event_id.substr(0, dash) : event_id;
}

struct Scenario {
    const char* name;
    const char* file;
    double seconds;  // one pass of the script plus the timeout and some
};

// The figures of one run, also printed for the record.
struct Figures {
    int id_switches = 0;
    int missed_events = 0;
    int duplicate_events = 0;
    int events_without_object = 0;
};

class AppEvents : public ::testing::TestWithParam<Scenario> {};

TEST_P(AppEvents, OneEventPerObjectOnTimeWithOneTrackEach) {
    const Scenario& scenario = GetParam();
    mqtt_test::Broker broker;
    mqtt_test::Subscriber events_topic(broker, {"visicam/yard/events"});
    WorkDir dir;
    dir.add_reference_model();
    const int port = stream_test::free_port();
    const std::string truth_file = dir.file("truth.jsonl");
    ProgramRun app("app_visicam", dir, {},
                   {{"TESSEL_SOCKET", dir.file("none.sock")},
                    {"YOLOX_WS_PORT", std::to_string(port)},
                    {"VISICAM_SIM_CAMERAS", "scenario:" + scenario_path(scenario.file)},
                    {"VISICAM_SIM_SCENE_TRUTH", truth_file},
                    {"VISICAM_EVENT_TIMEOUT", "1"},
                    {"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker.port())},
                    {"VISICAM_NAME", "yard"}});
    ASSERT_TRUE(app.wait_for_out("WebSocket ready")) << app.err();
    const nlohmann::json report =
        nlohmann::json::parse(stream_client_report(port, scenario.seconds, 1, "tracks")).at(0);
    ASSERT_TRUE(report.at("error").is_null()) << report;
    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();

    const auto truth = read_truth(truth_file);
    const auto decoded = read_tracks(report.at("texts"));
    ASSERT_GE(decoded.size(), 30u);
    const long first = decoded.begin()->first, last = decoded.rbegin()->first;

    // Each decoded frame's tracks against the truth of that very frame: the track that follows an
    // object seen whole is the one whose box and the object's are each other's best match, with an
    // IoU of at least 0.5.
    struct Sighting {
        long frame;
        int object;
        std::string track;
    };
    std::vector<Sighting> sightings;
    for (const auto& [frame, seen] : decoded) {
        const auto found = truth.find(frame);
        if (found == truth.end()) continue;
        auto best_of_track = [&](const Box& box) {
            const TruthObject* best = nullptr;
            for (const TruthObject& o : found->second) {
                if (best == nullptr || iou(box, o.box) > iou(box, best->box)) best = &o;
            }
            return best;
        };
        for (const TruthObject& o : found->second) {
            if (o.visible < 1) continue;
            const std::pair<std::string, Box>* best = nullptr;
            for (const auto& track : seen.tracks) {
                if (best == nullptr || iou(track.second, o.box) > iou(best->second, o.box)) best = &track;
            }
            if (best == nullptr || iou(best->second, o.box) < 0.5 || best_of_track(best->second) != &o) continue;
            sightings.push_back({frame, o.id, best->first});
        }
    }
    std::map<std::string, std::set<int>> objects_of_track;
    for (const Sighting& s : sightings) objects_of_track[s.track].insert(s.object);

    // The events as the MQTT topic carried them; the program ended every open event as it stopped.
    const auto changes_of_type = [&](const std::string& type) {
        const auto texts = events_topic.payloads("visicam/yard/events");
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.find("\"type\":\"" + type + "\"") != std::string::npos;
        });
    };
    EXPECT_TRUE(wait_until([&] { return changes_of_type("end") == changes_of_type("new"); }, 10s))
        << changes_of_type("new") << " new, " << changes_of_type("end") << " end";
    std::map<std::string, nlohmann::json> news, ends;
    for (const std::string& text : events_topic.payloads("visicam/yard/events")) {
        const nlohmann::json change = nlohmann::json::parse(text);
        const std::string type = change.at("type");
        const std::string id = change.at("after").at("id");
        if (type == "new") {
            EXPECT_TRUE(news.emplace(id, change.at("after")).second) << "two news of " << id;
        } else if (type == "end") {
            EXPECT_TRUE(ends.emplace(id, change.at("after")).second) << "two ends of " << id;
        }
    }

    Figures figures;
    // Objects: runs of frames in view (a gap shorter than the timeout, such as the occlusion, does
    // not end one) within the decoded frames, the first and last frame seen whole.
    struct Presence {
        int id;
        long first_seen = -1, first_whole = -1, last_whole = -1, whole_frames = 0, last_seen = -1;
        Box last_box{};
    };
    std::vector<Presence> presences;
    std::map<int, size_t> open;  // object id -> its presence being built
    for (const auto& [frame, objects] : truth) {
        if (frame < first || frame > last) continue;
        for (const TruthObject& o : objects) {
            auto at = open.find(o.id);
            // A new presence after a gap of the timeout, or where the script starts again (the
            // object jumps back to its first place).
            if (at == open.end() || frame - presences[at->second].last_seen > kTimeout * kFramesPerSecond ||
                std::abs(presences[at->second].last_box[0] - o.box[0]) > 100 ||
                std::abs(presences[at->second].last_box[1] - o.box[1]) > 100) {
                presences.push_back({o.id});
                presences.back().first_seen = frame;
                at = open.insert_or_assign(o.id, presences.size() - 1).first;
            }
            Presence& p = presences[at->second];
            p.last_seen = frame;
            p.last_box = o.box;
            if (o.visible >= 1) {
                if (p.first_whole < 0) p.first_whole = frame;
                p.last_whole = frame;
                ++p.whole_frames;
            }
        }
    }

    std::set<std::string> own_tracks;
    for (const Presence& p : presences) {
        if (p.whole_frames < kFramesPerSecond) continue;  // not whole for a second: no promise
        const double whole_from = time_of(decoded, p.first_whole), whole_to = time_of(decoded, p.last_whole);
        std::vector<std::string> tracks;  // in frame order, repeats folded
        std::map<std::string, int> frames_of_track;
        for (const Sighting& s : sightings) {
            if (s.object != p.id || s.frame < p.first_seen || s.frame > p.last_seen) continue;
            if (tracks.empty() || tracks.back() != s.track) tracks.push_back(s.track);
            ++frames_of_track[s.track];
        }
        ASSERT_FALSE(tracks.empty()) << "object " << p.id << " was never tracked";
        // Its track follows it most; where a single detection stands for two objects (the
        // crossing's occlusion) another may hold it for a while (counted as id switches), but the
        // object leaves with the track it came with.
        const std::string own = std::max_element(frames_of_track.begin(), frames_of_track.end(), [](auto& a, auto& b) {
                                    return a.second < b.second;
                                })->first;
        figures.id_switches += static_cast<int>(tracks.size()) - 1;
        EXPECT_EQ(tracks.front(), own) << "object " << p.id << " followed by " << nlohmann::json(tracks);
        EXPECT_EQ(tracks.back(), own) << "object " << p.id << " followed by " << nlohmann::json(tracks);
        EXPECT_TRUE(own_tracks.insert(own).second) << "two objects followed by " << own;
        // Its events: those of its track that overlap the presence.
        int count = 0;
        for (const auto& [id, after] : news) {
            if (track_of_event(id) != own) continue;
            const auto end = ends.find(id);
            const double start = after.at("frame_time").get<double>();
            if (end != ends.end() && end->second.at("end_time").get<double>() < whole_from) continue;
            if (start > whole_to + kTimeout) continue;
            ++count;
            // "new" within 0.5 s of the object being whole (unless it was whole before the viewer
            // came, when its event may be older).
            if (p.first_whole > first) {
                EXPECT_LE(start - whole_from, kSlack) << "late new of object " << p.id << ": " << after;
            }
            // "end" within timeout + 0.5 s of it leaving, for objects that left early enough.
            if (time_of(decoded, last) - whole_to > kTimeout + kSlack + 0.5 && p.last_seen < last) {
                ASSERT_NE(end, ends.end()) << "object " << p.id << " left but event " << id << " did not end";
                EXPECT_LE(end->second.at("end_time").get<double>() + kTimeout - whole_to, kTimeout + kSlack)
                    << "late end of object " << p.id;
            }
        }
        figures.missed_events += count == 0;
        figures.duplicate_events += std::max(0, count - 1);
        EXPECT_EQ(count, 1) << "events of object " << p.id;
    }
    // No event without an object: every event's track followed some object whole.
    for (const auto& [id, after] : news) {
        const auto track = objects_of_track.find(track_of_event(id));
        if (track == objects_of_track.end()) {
            // Its track was never matched in a decoded frame the viewer saw: it must lie outside
            // the viewer's time (before it came or after it left).
            const double start = after.at("frame_time").get<double>();
            EXPECT_TRUE(start < decoded.begin()->second.time || start > decoded.rbegin()->second.time) << after;
            continue;
        }
        figures.events_without_object += track->second.empty();
    }
    std::printf("[ FIGURES  ] %s: id switches %d, missed events %d, duplicate events %d, events without object %d\n",
                scenario.name, figures.id_switches, figures.missed_events, figures.duplicate_events,
                figures.events_without_object);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AppEvents,
                         ::testing::Values(Scenario{"enter_leave", "enter_leave.json", 9.5},
                                           Scenario{"crossing", "crossing.json", 8.5},
                                           Scenario{"six_objects", "six_objects.json", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The HTTP API and the snapshots, on one run of a scenario of three objects that stand still
// (so an event's box is also the box of its snapshot) and come in one after another.

constexpr const char* kStillObjects = R"({"frames": 600, "objects": [
  {"id": 1, "class": 0, "path": [[0, 104, 104], [599, 104, 104]]},
  {"id": 2, "class": 2, "path": [[20, 312, 248], [599, 312, 248]]},
  {"id": 3, "class": 16, "path": [[40, 520, 392], [599, 520, 392]]}]})";

// The scene's colours of those classes (tools/scene_objects.json), as B, G, R.
const std::map<std::string, cv::Scalar> kColours = {
    {"person", {0, 0, 255}}, {"car", {0, 255, 0}}, {"dog", {255, 0, 0}}};

struct HttpResult {
    int status = 0;
    std::string body;
};

HttpResult http_get(int port, const std::string& target, const std::string& body_file) {
    const std::string status = run_command(
        "curl -s -g -o '" + body_file + "' -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + target + "'");
    return HttpResult{std::atoi(status.c_str()), read_file(body_file)};
}

class EventsApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        broker = new mqtt_test::Broker;
        dir = new WorkDir;
        dir->add_reference_model();
        std::ofstream(dir->file("still.json")) << kStillObjects;
        port = stream_test::free_port();
        app = new ProgramRun("app_visicam", *dir, {},
                             {{"TESSEL_SOCKET", dir->file("none.sock")},
                              {"YOLOX_WS_PORT", std::to_string(port)},
                              {"VISICAM_SIM_CAMERAS", "scenario:" + dir->file("still.json")},
                              {"VISICAM_MQTT", "127.0.0.1:" + std::to_string(broker->port())},
                              {"VISICAM_NAME", "still"}});
        ASSERT_TRUE(app->wait_for_out("WebSocket ready")) << app->err();
        // The three objects come in within the first seconds.
        ASSERT_TRUE(wait_until([] {
            const HttpResult r = http_get(port, "/api/events", dir->file("wait.body"));
            return r.status == 200 && nlohmann::json::parse(r.body).size() >= 3;
        }));
    }
    static void TearDownTestSuite() {
        app->type("\n");
        EXPECT_EQ(app->wait_exit(), 0) << app->err();
        delete app;
        delete dir;
        delete broker;
    }
    static HttpResult get(const std::string& target) { return http_get(port, target, dir->file("body")); }

    static mqtt_test::Broker* broker;
    static WorkDir* dir;
    static ProgramRun* app;
    static int port;
};
mqtt_test::Broker* EventsApi::broker = nullptr;
WorkDir* EventsApi::dir = nullptr;
ProgramRun* EventsApi::app = nullptr;
int EventsApi::port = 0;

TEST_F(EventsApi, ListsNewestFirstWithinTheLimitAndLabel) {
    const HttpResult all = get("/api/events");
    ASSERT_EQ(all.status, 200) << all.body;
    const nlohmann::json list = nlohmann::json::parse(all.body);
    ASSERT_GE(list.size(), 3u);
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_GE(list[i - 1].at("start_time").get<double>(), list[i].at("start_time").get<double>());
    }
    const HttpResult one = get("/api/events?limit=1");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(nlohmann::json::parse(one.body).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(one.body)[0].at("id"), list[0].at("id"));

    const std::string label = list.back().at("label");
    const nlohmann::json of_label = nlohmann::json::parse(get("/api/events?label=" + label).body);
    ASSERT_FALSE(of_label.empty());
    for (const auto& e : of_label) EXPECT_EQ(e.at("label"), label);

    const double start = list.back().at("start_time").get<double>();
    const nlohmann::json later = nlohmann::json::parse(get("/api/events?after=" + std::to_string(start + 0.001)).body);
    for (const auto& e : later) EXPECT_GT(e.at("start_time").get<double>(), start);
    EXPECT_LT(later.size(), list.size());
}

TEST_F(EventsApi, CountsInStatsAndMetrics) {
    const nlohmann::json stats = nlohmann::json::parse(get("/api/stats").body);
    EXPECT_GE(stats.at("events").at("started").get<int>(), 3) << stats.at("events");
    EXPECT_EQ(stats.at("events").at("tracks_in_view").get<int>(), 3) << stats.at("events");
    EXPECT_GT(stats.at("events").at("store_bytes").get<int>(), 0) << stats.at("events");
    const std::string metrics = get("/metrics").body;
    for (const char* family :
         {"visicam_tracks_in_view 3\n", "visicam_events_started_total 3\n", "visicam_events_ended_total 0\n",
          "visicam_snapshot_write_failures_total 0\n", "# TYPE visicam_event_store_bytes gauge\n"}) {
        EXPECT_NE(metrics.find(family), std::string::npos) << family;
    }
}

// The one retained message on `topic` (raw bytes: a JPEG may hold line breaks); empty when none.
std::string retained_message(int port, const std::string& topic, const std::string& file) {
    run_command("/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -t '" + topic +
                "' --retained-only -C 1 -N -W 3 > '" + file + "' 2>/dev/null");
    return read_file(file);
}

TEST_F(EventsApi, PublishesEachLabelsSnapshotRetainedWithItsCamera) {
    for (const std::string label : {"person", "car", "dog"}) {
        const std::string topic = "visicam/still/" + label + "/snapshot";
        std::string jpeg;
        ASSERT_TRUE(wait_until([&] {
            jpeg = retained_message(broker->port(), topic, dir->file("snapshot.mqtt"));
            return !jpeg.empty();
        })) << topic;
        const cv::Mat picture = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(picture.cols, 640) << topic;
        const std::string config_topic = "homeassistant/camera/visicam_still/" + label + "_snapshot/config";
        const std::string config = retained_message(broker->port(), config_topic, dir->file("config.mqtt"));
        ASSERT_FALSE(config.empty()) << config_topic;
        EXPECT_EQ(nlohmann::json::parse(config).at("topic"), topic);
    }
}

struct BadRequest {
    const char* name;
    const char* target;
    int status;
};

class EventsApiRefuses : public EventsApi, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(EventsApiRefuses, WithAOneLineReason) {
    const HttpResult r = get(GetParam().target);
    EXPECT_EQ(r.status, GetParam().status) << r.body;
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Table, EventsApiRefuses,
                         ::testing::Values(BadRequest{"limit_zero", "/api/events?limit=0", 400},
                                           BadRequest{"limit_above_1000", "/api/events?limit=1001", 400},
                                           BadRequest{"limit_not_a_number", "/api/events?limit=ten", 400},
                                           BadRequest{"after_not_a_time", "/api/events?after=yesterday", 400},
                                           BadRequest{"after_not_before_before", "/api/events?after=20&before=10", 400},
                                           BadRequest{"unknown_parameter", "/api/events?colour=red", 400},
                                           BadRequest{"empty_label", "/api/events?label=", 400},
                                           BadRequest{"negative_limit", "/api/events?limit=-5", 400},
                                           BadRequest{"hidden_name", "/api/events/.events.db", 400},
                                           BadRequest{"odd_characters", "/api/events/a%20b", 400},
                                           // The server resolves the dots first: the path leaves /api/events.
                                           BadRequest{"escape_upwards", "/api/events/..%2f..%2fetc%2fpasswd", 404},
                                           BadRequest{"unknown_id", "/api/events/1.1-abcdef", 404},
                                           BadRequest{"unknown_snapshot", "/api/events/1.1-abcdef/snapshot.jpg", 404},
                                           BadRequest{"other_file", "/api/events/1.1-abcdef/events.db", 404}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventsApi, OneEventAndItsSnapshotShowingTheObjectsColour) {
    const nlohmann::json list = nlohmann::json::parse(get("/api/events").body);
    ASSERT_FALSE(list.empty());
    for (const auto& listed : list) {
        const std::string id = listed.at("id");
        const HttpResult one = get("/api/events/" + id);
        ASSERT_EQ(one.status, 200) << one.body;
        const nlohmann::json event = nlohmann::json::parse(one.body);
        EXPECT_EQ(event.at("id"), id);
        EXPECT_EQ(event.at("label"), listed.at("label"));
        ASSERT_TRUE(event.at("has_snapshot").get<bool>()) << event;

        const HttpResult jpeg = get("/api/events/" + id + "/snapshot.jpg");
        ASSERT_EQ(jpeg.status, 200);
        const cv::Mat picture = cv::imdecode(std::vector<uchar>(jpeg.body.begin(), jpeg.body.end()), cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty()) << "not a JPEG";
        EXPECT_EQ(picture.cols, 640);
        EXPECT_EQ(picture.rows, 480);
        // The object's square fills its box: around the middle the snapshot shows its colour.
        const Box box = event.at("box").get<Box>();
        const int cx = static_cast<int>((box[0] + box[2]) / 2), cy = static_cast<int>((box[1] + box[3]) / 2);
        const cv::Scalar mean = cv::mean(picture(cv::Rect(cx - 16, cy - 16, 32, 32) & cv::Rect(0, 0, 640, 480)));
        const cv::Scalar expected = kColours.at(event.at("label"));
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], expected[c], 48) << id << " shows " << mean;
    }
}

// An event directory that cannot be made (a file is in the way) never stops the pipeline: pictures
// and detections go on, the store reports one line, the API says it cannot read, the snapshots
// that could not be written are counted.
TEST(EventStoreUnusable, PipelineGoesOn) {
    WorkDir dir;
    dir.add_reference_model();
    std::ofstream(dir.file("still.json")) << kStillObjects;
    std::ofstream(dir.file("plain")) << "a file, not a directory\n";
    const int port = stream_test::free_port();
    ProgramRun app("app_visicam", dir, {},
                   {{"TESSEL_SOCKET", dir.file("none.sock")},
                    {"YOLOX_WS_PORT", std::to_string(port)},
                    {"VISICAM_SIM_CAMERAS", "scenario:" + dir.file("still.json")},
                    {"VISICAM_EVENTS_DIR", dir.file("plain") + "/events"}});
    ASSERT_TRUE(app.wait_for_out("WebSocket ready")) << app.err();
    nlohmann::json events;
    ASSERT_TRUE(wait_until([&] {
        const HttpResult r = http_get(port, "/api/stats", dir.file("stats.body"));
        if (r.status != 200) return false;
        events = nlohmann::json::parse(r.body).at("events");
        return events.at("started").get<int>() >= 3 && events.at("snapshot_failures").get<int>() >= 3;
    })) << events;
    EXPECT_EQ(http_get(port, "/healthz", dir.file("health.body")).status, 200);
    // Nothing was stored: an empty list, or the store's reason why it cannot be read.
    const HttpResult list = http_get(port, "/api/events", dir.file("list.body"));
    if (list.status == 200) {
        EXPECT_EQ(list.body, "[]");
    } else {
        EXPECT_EQ(list.status, 503) << list.body;
    }
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    // One line for the failure, not one per batch.
    const std::string log = read_file(app_log(dir));
    size_t lines = 0;
    for (const std::string& line : lines_of(log)) lines += line.find("event store: cannot write") != std::string::npos;
    EXPECT_EQ(lines, 1u) << log;
}

// A bad event setting stops the start with one line and status 1.
struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
};

class EventSettingsRefused : public ::testing::TestWithParam<BadSetting> {};

TEST_P(EventSettingsRefused, AtStartUp) {
    WorkDir dir;
    dir.add_reference_model();
    ProgramRun app("app_visicam", dir, {},
                   {{"TESSEL_SOCKET", dir.file("none.sock")},
                    {"YOLOX_WS_PORT", std::to_string(stream_test::free_port())},
                    {GetParam().variable, GetParam().value}});
    EXPECT_EQ(app.wait_exit(), 1) << app.err();
    EXPECT_NE(app.err().find(std::string(GetParam().variable) + "='" + GetParam().value + "'"), std::string::npos)
        << app.err();
}

INSTANTIATE_TEST_SUITE_P(Table, EventSettingsRefused,
                         ::testing::Values(BadSetting{"timeout_text", "VISICAM_EVENT_TIMEOUT", "soon"},
                                           BadSetting{"timeout_zero", "VISICAM_EVENT_TIMEOUT", "0"},
                                           BadSetting{"days_negative", "VISICAM_EVENTS_DAYS", "-1"},
                                           BadSetting{"bytes_fraction", "VISICAM_EVENTS_MAX_BYTES", "1.5"},
                                           BadSetting{"overlay_unknown", "VISICAM_OVERLAY", "boxes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- VISICAM_OVERLAY=tracks: a person crossing the picture at 16 pixels a frame (480 px/s). The
// pictures themselves are the truth: the red square is where the object is in the picture's own
// frame; the yellow outline is the drawn box.

constexpr const char* kFastObject = R"({"frames": 36, "objects": [
  {"id": 1, "class": 0, "path": [[0, 40, 232], [35, 600, 232]]}]})";

// Horizontal IoU of the drawn outline and the square in the square's middle row, or a negative
// value when the picture shows no square or no outline there.
double drawn_iou(const cv::Mat& picture) {
    cv::Mat red, yellow;
    cv::inRange(picture, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), red);
    cv::inRange(picture, cv::Scalar(0, 200, 200), cv::Scalar(80, 255, 255), yellow);
    const cv::Rect square = cv::boundingRect(red);
    if (square.width < 100 || square.height < 100) return -1;  // 160 px once scaled; none or cut
    const int row = square.y + square.height / 2;
    int left = -1, right = -1;
    for (int x = 0; x < picture.cols; ++x) {
        if (yellow.at<uchar>(row, x) == 0) continue;
        if (left < 0) left = x;
        right = x;
    }
    if (left < 0 || right - left < 20) return -1;
    const double common = std::min(right + 1, square.x + square.width) - std::max(left, square.x);
    const double all = std::max(right + 1, square.x + square.width) - std::min(left, square.x);
    return std::max(0.0, common) / all;
}

// The median drawn IoU over the pictures a viewer receives for a few seconds.
double median_drawn_iou(const std::string& overlay) {
    WorkDir dir;
    dir.add_reference_model();
    std::ofstream(dir.file("fast.json")) << kFastObject;
    const int port = stream_test::free_port();
    ProgramRun app("app_visicam", dir, {},
                   {{"TESSEL_SOCKET", dir.file("none.sock")},
                    {"YOLOX_WS_PORT", std::to_string(port)},
                    {"VISICAM_SIM_CAMERAS", "scenario:" + dir.file("fast.json")},
                    {"VISICAM_OVERLAY", overlay}});
    EXPECT_TRUE(app.wait_for_out("WebSocket ready")) << app.err();
    run_command(
        "/usr/bin/python3 -c \"import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" +
        std::to_string(port) +
        "/', subprotocols=['mjpeg'], max_size=None) as ws:\n"
        "        for i in range(90):\n"
        "            open('" +
        dir.file("p") +
        "%03d.jpg' % i, 'wb').write(await ws.recv())\n"
        "asyncio.run(main())\"");
    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    std::vector<double> values;
    for (int i = 0; i < 90; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        const cv::Mat picture = cv::imread(dir.file(name), cv::IMREAD_COLOR);
        if (picture.empty()) continue;
        if (const double v = drawn_iou(picture); v >= 0) values.push_back(v);
    }
    EXPECT_GE(values.size(), 20u) << overlay;
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST(TracksOverlay, DrawsBoxesWhereTheObjectIsInThePicturesOwnFrame) {
    const double detections = median_drawn_iou("");
    const double tracks = median_drawn_iou("tracks");
    std::printf("[ FIGURES  ] median IoU of drawn box and object: detections %.3f, tracks %.3f\n", detections, tracks);
    EXPECT_GE(tracks, 0.9);
    EXPECT_GT(tracks, detections);
}

}  // namespace
}  // namespace app_test
