// The event engine behind the tracker: which sightings make an event, when it ends, how often it
// is updated, and when a better snapshot is asked for.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_engine.h"
#include "tests/track/scenario.h"
#include "track/tracker.h"

namespace {

using track_test::capture_ns;

constexpr double kFrame = 1.0 / 30;
// Added to scene time to form the Unix time in event records; change_times stays in scene seconds
// from 0.
constexpr double kUnixOrigin = 1734420000.0;

struct EngineRun {
    std::vector<events::EventChange> changes;
    // Runs parallel to changes: the same index belongs to the same change.
    std::vector<double> change_times;  // scene time of each change
    std::vector<events::SnapshotWanted> snapshots;
};

// Frames 30 a second; at frame i the object is detected when seen(i), at score(i).
template <class Seen, class Score>
EngineRun run(int frames, Seen seen, Score score, double timeout_s = 2) {
    track::Tracker tracker(track::TrackerConfig{}, {"person"}, track::TrackIdSource(1734420000, 3));
    events::EventEngine engine(events::EngineConfig{"cam0", timeout_s, 1.0});
    EngineRun out;
    // Frames without a detection are stepped as well, with an empty list, because that is how the
    // tracker and the engine learn that time has passed and an object can time out.
    for (int i = 0; i < frames; ++i) {
        const double t = i * kFrame;
        std::vector<detection> dets;
        // The first box coordinate drifts by 30 a second, one unit per frame: 200 at frame 0, 230
        // at frame 30. Class 0 is the index of "person" in the tracker's label list.
        if (seen(i)) dets.push_back(detection{Box{200 + 30 * static_cast<float>(t), 240, 60, 120}, 0, score(i)});
        const auto& result =
            engine.step(tracker.update(dets, capture_ns(t)), events::FrameTime{capture_ns(t), kUnixOrigin + t});
        for (const auto& c : result.changes) {
            out.changes.push_back(c);
            out.change_times.push_back(t);
        }
        out.snapshots.insert(out.snapshots.end(), result.snapshots.begin(), result.snapshots.end());
    }
    return out;
}

int count(const EngineRun& r, events::ChangeType type) {
    int n = 0;
    for (const auto& c : r.changes) n += c.type == type;
    return n;
}

// A constant score, so that no change in a run can come from a rising one.
float steady(int) {
    return 0.8f;
}

struct SightingCase {
    std::string name;
    std::vector<bool> pattern;  // repeated over the frames
    int events;
};

class Sightings : public ::testing::TestWithParam<SightingCase> {};

TEST_P(Sightings, SteadyObjectsBecomeOneEventFlickerNone) {
    const auto& pattern = GetParam().pattern;
    // 90 frames are 3 s, so a five-frame pattern repeats 18 times. TwoOfFive adds up to 36
    // sightings that way and must still make no event: density counts, not the total.
    const EngineRun r = run(
        90, [&](int i) { return pattern[i % pattern.size()]; }, steady);
    EXPECT_EQ(count(r, events::ChangeType::started), GetParam().events);
    if (GetParam().events == 0) {
        // Flicker must leave no trace of any type, not just no start.
        EXPECT_TRUE(r.changes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, Sightings,
                         ::testing::Values(SightingCase{"Always", {true}, 1},
                                           SightingCase{"ThreeOfFive", {true, false, true, false, true}, 1},
                                           SightingCase{"TwoOfFive", {true, false, false, true, false}, 0},
                                           SightingCase{"OneOfFive", {true, false, false, false, false}, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(EventEngine, NewCarriesTheFirstSightingAndSnapshot) {
    const EngineRun r = run(
        10, [](int) { return true; }, steady);
    ASSERT_EQ(count(r, events::ChangeType::started), 1);
    const events::EventChange& c = r.changes.front();
    EXPECT_DOUBLE_EQ(r.change_times.front(), 2 * kFrame);  // confirmed at the third sighting
    // Doubles near 1.7e9 are about 2.4e-7 apart, so Unix times are compared to a microsecond and
    // not exactly.
    EXPECT_NEAR(c.after.start_time, kUnixOrigin, 1e-6);    // started at the first
    EXPECT_FALSE(c.after.end_time.has_value());
    EXPECT_EQ(c.after.camera, "cam0");
    EXPECT_EQ(c.after.label, "person");
    ASSERT_FALSE(r.snapshots.empty());
    EXPECT_EQ(r.snapshots.front().event_id, c.after.id);
}

class Timeout : public ::testing::TestWithParam<double> {};

TEST_P(Timeout, EndsOnceTheObjectWasUnseenForTheTimeout) {
    const double timeout = GetParam();
    const int last_seen_frame = 30;
    const EngineRun r = run(
        last_seen_frame + static_cast<int>(timeout * 30) + 15, [&](int i) { return i <= last_seen_frame; }, steady,
        timeout);
    ASSERT_EQ(count(r, events::ChangeType::ended), 1);
    const double last_seen = last_seen_frame * kFrame;
    const double ended_at = r.change_times.back();
    EXPECT_GE(ended_at - last_seen, timeout - 1e-9);
    // The engine acts only when stepped, so the end may come up to one frame after the timeout;
    // the 1e-9 above absorbs rounding in the frame times.
    EXPECT_LT(ended_at - last_seen, timeout + kFrame);
    EXPECT_EQ(r.changes.back().type, events::ChangeType::ended);
    ASSERT_TRUE(r.changes.back().after.end_time.has_value());
    // The recorded end is the last sighting, not the later frame in which the end was reported.
    EXPECT_NEAR(*r.changes.back().after.end_time, kUnixOrigin + last_seen, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Seconds, Timeout, ::testing::Values(0.5, 2.0, 3.0),
                         [](const auto& info) { return "Ms" + std::to_string(static_cast<int>(info.param * 1000)); });

TEST(EventEngine, UpdatesOnlyOnTopScoreAtMostOncePerSecond) {
    // The score climbs every frame for 3 s, then stays.
    const EngineRun climbing = run(
        180, [](int) { return true; }, [](int i) { return 0.6f + 0.3f * std::min(i, 90) / 90.0f; });
    std::vector<double> update_times;
    for (std::size_t i = 0; i < climbing.changes.size(); ++i) {
        const auto& c = climbing.changes[i];
        if (c.type != events::ChangeType::updated) continue;
        EXPECT_GT(c.after.top_score, c.before.top_score);
        if (!update_times.empty()) {
            EXPECT_GE(climbing.change_times[i] - update_times.back(), 1.0 - 1e-9);
        }
        update_times.push_back(climbing.change_times[i]);
    }
    EXPECT_GE(update_times.size(), 2u);
    // A fifth update would need four gaps of 1 s. From a start at frame 2 (0.07 s) to the latest
    // time allowed below (4.03 s) there is slightly less than that.
    EXPECT_LE(update_times.size(), 4u);
    EXPECT_LE(update_times.back(), 3.0 + 1.0 + kFrame);  // none once the score stopped rising

    const EngineRun level = run(
        120, [](int) { return true; }, steady);
    EXPECT_EQ(count(level, events::ChangeType::updated), 0);
}

TEST(EventEngine, AsksForASnapshotOnlyWhenTheScoreImproves) {
    // The first three scores are equal, so it does not matter which of them is current when the
    // event is confirmed. After that 0.75, 0.85 and 0.6 fall short of the best so far, and the
    // second 0.9 only equals it; none of these may ask.
    const std::vector<float> scores = {0.7f, 0.7f, 0.7f, 0.8f, 0.75f, 0.9f, 0.85f, 0.9f, 0.95f, 0.6f};
    const EngineRun r = run(
        static_cast<int>(scores.size()), [](int) { return true; }, [&](int i) { return scores[i]; });
    std::vector<float> asked;
    for (const auto& s : r.snapshots) asked.push_back(s.score);
    EXPECT_EQ(asked, (std::vector<float>{0.7f, 0.8f, 0.9f, 0.95f}));
}

TEST(EventEngine, EndAllClosesOpenEvents) {
    track::Tracker tracker(track::TrackerConfig{}, {"person"}, track::TrackIdSource(1, 1));
    events::EventEngine engine(events::EngineConfig{"cam0"});
    // Five frames are enough, since a steady object is confirmed at its third sighting.
    for (int i = 0; i < 5; ++i) {
        const double t = i * kFrame;
        engine.step(tracker.update({detection{Box{100, 100, 40, 80}, 0, 0.9f}}, capture_ns(t)),
                    events::FrameTime{capture_ns(t), kUnixOrigin + t});
    }
    // Ends the event at once, although the object was seen in the last frame and no timeout has
    // run.
    const auto ends = engine.end_all();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].type, events::ChangeType::ended);
    EXPECT_EQ(engine.open(), 0u);
    EXPECT_EQ(engine.started(), 1u);
    EXPECT_EQ(engine.ended(), 1u);
}

// A steady person whose track is in no zone, then the driveway, then the lawn: every zone change
// is reported by an update (at most one a second), and the end lists both zones in entry order.
TEST(EventEngine, ZoneChangesAreUpdatesAndEnteredZonesAccumulate) {
    using Names = std::vector<std::string>;
    track::Tracker tracker(track::TrackerConfig{}, {"person"}, track::TrackIdSource(1, 1));
    events::EventEngine engine(events::EngineConfig{"cam0", 2, 1.0});
    // Frames 0 to 19 are in no zone, 20 to 39 in the driveway, and the rest in the lawn. The two
    // changes lie 20 frames or 0.67 s apart, closer than one update a second permits, so the
    // second update may be reported later than frame 40.
    auto zones_at = [](int i) { return i < 20 ? Names{} : i < 40 ? Names{"driveway"} : Names{"lawn"}; };
    std::vector<events::EventChange> changes;
    std::vector<int> change_frames;
    for (int i = 0; i < 100; ++i) {
        const double t = i * kFrame;
        const auto& tracks = tracker.update({detection{Box{100, 100, 40, 80}, 0, 0.9f}}, capture_ns(t));
        // One zone list per track, in track order; the vector is empty when the tracker returns no
        // tracks.
        const std::vector<Names> zones(tracks.size(), zones_at(i));
        for (const auto& c : engine.step(tracks, events::FrameTime{capture_ns(t), kUnixOrigin + t}, zones).changes) {
            changes.push_back(c);
            change_frames.push_back(i);
        }
    }
    // The closing change has no entry in change_frames, which is therefore one shorter than
    // changes; only the updates at 1 and 2 are looked up there.
    for (auto& c : engine.end_all()) changes.push_back(std::move(c));
    // Fatal on a mismatch, because the checks below index the four changes directly.
    ASSERT_EQ(changes.size(), 4u) << "new, an update per zone change, end";
    EXPECT_EQ(changes[0].type, events::ChangeType::started);
    EXPECT_EQ(changes[0].after.current_zones, Names{});
    for (std::size_t k : {1u, 2u}) {
        EXPECT_EQ(changes[k].type, events::ChangeType::updated);
        // Compared with the zone at the frame that reported it, so a delayed update must carry the
        // zones current then, not those of the frame where the change happened.
        EXPECT_EQ(changes[k].after.current_zones, zones_at(change_frames[k])) << "update " << k;
        // Each update starts from the state last reported, so a consumer can chain the records
        // without gaps.
        EXPECT_EQ(changes[k].before.current_zones, changes[k - 1].after.current_zones) << "update " << k;
    }
    EXPECT_EQ(changes[1].after.current_zones, Names{"driveway"});
    EXPECT_EQ(changes[2].after.entered_zones, (Names{"driveway", "lawn"}));
    EXPECT_EQ(changes[3].type, events::ChangeType::ended);
    EXPECT_EQ(changes[3].after.current_zones, Names{"lawn"});
    EXPECT_EQ(changes[3].after.entered_zones, (Names{"driveway", "lawn"}));
}

TEST(EventJson, FrigateLayoutAndOddBytesReplaced) {
    events::EventRecord r;
    r.id = "1734420000.1-abcdef";
    // The byte 0xFF cannot occur in UTF-8, and JSON text must be valid UTF-8; the output is
    // expected to hold U+FFFD, the bytes EF BF BD, in its place.
    r.camera = "cam\xff";
    r.label = "person";
    r.box = {1, 2, 3, 4};
    events::EventRecord ended = r;
    // Only the after record gets an end time, so before must show null. 12.5 is exact in binary,
    // which allows plain equality after the trip through text.
    ended.end_time = 12.5;
    const std::string text = events::change_text({events::ChangeType::ended, r, ended});
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["type"], "end");
    EXPECT_TRUE(j["before"]["end_time"].is_null());
    EXPECT_EQ(j["after"]["end_time"], 12.5);
    // These key names are what readers of the message look up, so a renamed or dropped field fails
    // here by name.
    for (const char* field : {"id", "camera", "label", "score", "top_score", "start_time", "end_time", "box", "area",
                              "frame_time", "has_snapshot", "current_zones", "entered_zones"}) {
        EXPECT_TRUE(j["after"].contains(field)) << field;
    }
    EXPECT_EQ(j["after"]["camera"], "cam\xEF\xBF\xBD");
    // Reads the record back from the parsed JSON, so writer and reader must agree on the layout.
    EXPECT_EQ(events::record_from_json(j["after"]).end_time, 12.5);
}

}  // namespace
