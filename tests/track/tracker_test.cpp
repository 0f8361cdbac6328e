// The tracker on synthetic detection sequences: ids stay with their objects through motion,
// crossings, occlusions and uneven frame intervals, and change where the object is really new.

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/track/scenario.h"
#include "track/tracker.h"

namespace track_test {
namespace {

constexpr int kPerson = 0;
constexpr int kCar = 2;

track::Tracker make_tracker() {
    return track::Tracker(track::TrackerConfig{}, {"person", "bicycle", "car"}, track::TrackIdSource(1734420000, 7));
}

struct TrackerCase {
    std::string name;
    std::vector<SceneObject> objects;
    std::vector<double> frames;
    std::vector<std::size_t> ids_per_object;  // distinct ids each object is tracked under
    bool always_found;  // every detection after the first 0.2 s lies on a tracked track of its object
};

void PrintTo(const TrackerCase& c, std::ostream* os) {
    *os << c.name;
}

// The ids each object was tracked under, frame by frame: the tracked track of its class whose
// box overlaps the object's true box most (IoU above 0.5).
struct Observed {
    std::vector<std::set<std::string>> ids;
    std::vector<std::string> misses;  // "object i at t" where a detected object had no track
};

Observed run(const TrackerCase& c) {
    track::Tracker tracker = make_tracker();
    Observed seen;
    seen.ids.resize(c.objects.size());
    for (const double t : c.frames) {
        const auto& tracks = tracker.update(detections_at(c.objects, t), capture_ns(t));
        for (std::size_t i = 0; i < c.objects.size(); ++i) {
            const SceneObject& o = c.objects[i];
            if (!o.detected_at(t)) continue;
            const track::TrackedObject* best = nullptr;
            float best_iou = 0.5f;
            for (const auto& tr : tracks) {
                const float iou = corners_iou(tr.box, o.box_at(t));
                if (tr.state == track::TrackState::tracked && tr.class_id == o.class_id && iou > best_iou) {
                    best = &tr;
                    best_iou = iou;
                }
            }
            if (best != nullptr) {
                seen.ids[i].insert(best->id);
            } else if (t >= o.present.from_s + 0.2) {
                seen.misses.push_back("object " + std::to_string(i) + " at " + std::to_string(t));
            }
        }
    }
    return seen;
}

class TrackerScenario : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(TrackerScenario, IdsFollowObjects) {
    const TrackerCase& c = GetParam();
    const Observed seen = run(c);
    std::map<std::string, std::size_t> owner;
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
        EXPECT_EQ(seen.ids[i].size(), c.ids_per_object[i]) << "object " << i;
        for (const std::string& id : seen.ids[i]) {
            const auto [it, fresh] = owner.emplace(id, i);
            EXPECT_TRUE(fresh) << "id " << id << " tracked object " << it->second << " and object " << i;
        }
    }
    if (c.always_found) {
        EXPECT_TRUE(seen.misses.empty()) << seen.misses.size() << " misses, first " << seen.misses.front();
    }
}

SceneObject walker(float x0, float vx, float y0 = 240) {
    SceneObject o;
    o.x0 = x0;
    o.y0 = y0;
    o.vx = vx;
    return o;
}

std::vector<TrackerCase> cases() {
    std::vector<TrackerCase> list;
    list.push_back({"MovingObjectKeepsOneId", {walker(50, 150)}, even_frames(90, 1.0 / 30), {1}, true});
    {
        // A walks in front of B: B is not detected while their centres are within two box widths
        // (0.8 s to 1.4 s, a 0.6 s full occlusion), they cross at 1.1 s.
        SceneObject a = walker(100, 200);
        SceneObject b = walker(540, -200);
        b.hidden = {{0.8, 1.4}};
        list.push_back({"CrossingSameClassKeepIds", {a, b}, even_frames(90, 1.0 / 30), {1, 1}, true});
        SceneObject b_lower = b;
        b_lower.y0 = 250;
        list.push_back({"CrossingOffsetKeepIds", {a, b_lower}, even_frames(90, 1.0 / 30), {1, 1}, true});
        list.push_back({"CrossingUnevenFramesKeepIds", {a, b}, uneven_frames(60, 0.02, 0.09, 3), {1, 1}, true});
    }
    {
        SceneObject slow = walker(200, 20);
        slow.hidden = {{1.0, 2.5}};
        list.push_back({"OcclusionOfOneAndAHalfSecondsKeepsId", {slow}, even_frames(120, 1.0 / 30), {1}, true});
        // Stops as soon as it is hidden: it comes back 48 px short of where it was predicted,
        // too far for IoU, near enough for the lost track's gate.
        SceneObject stopping = walker(200, 60);
        stopping.stop_s = 1.0;
        stopping.hidden = {{1.0, 1.8}};
        list.push_back({"StopsBehindOcclusionKeepsId", {stopping}, even_frames(90, 1.0 / 30), {1}, true});
        slow.hidden = {{1.0, 3.5}};
        list.push_back({"GoneForTwoAndAHalfSecondsGetsNewId", {slow}, even_frames(150, 1.0 / 30), {2}, false});
    }
    {
        SceneObject fading = walker(100, 60);
        fading.low = {{0.5, 4.0}};
        list.push_back({"LowScoresKeepTrackAlive", {fading}, even_frames(150, 1.0 / 30), {1}, true});
        SceneObject faint = walker(100, 60);
        faint.score = 0.5f;
        list.push_back({"LowScoresNeverStartTrack", {faint}, even_frames(60, 1.0 / 30), {0}, false});
    }
    {
        SceneObject person = walker(100, 200);
        SceneObject car = walker(540, -200);
        car.class_id = kCar;
        list.push_back({"DifferentClassesCrossKeepIds", {person, car}, even_frames(90, 1.0 / 30), {1, 1}, true});
        SceneObject standing = walker(300, 0);
        standing.present = {0, 1.0};
        SceneObject parked = walker(300, 0);
        parked.class_id = kCar;
        parked.present = {1.0, 3.0};
        list.push_back({"CarNeverTakesPersonsTrack", {standing, parked}, even_frames(90, 1.0 / 30), {1, 1}, true});
    }
    list.push_back({"UnevenFrameIntervalsKeepOneId", {walker(40, 300)}, uneven_frames(60, 0.02, 0.12, 11), {1}, true});
    return list;
}

INSTANTIATE_TEST_SUITE_P(Sequences, TrackerScenario, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Tracker, VelocityAndPredictedBoxFollowTheObject) {
    const SceneObject o = [] {
        SceneObject w = walker(60, 240, 200);
        w.vy = 60;
        return w;
    }();
    track::Tracker tracker = make_tracker();
    const std::vector<double> frames = uneven_frames(40, 0.025, 0.05, 5);
    for (const double t : frames) tracker.update(detections_at({o}, t), capture_ns(t));
    const auto& tracks = tracker.update(detections_at({o}, frames.back() + 0.03), capture_ns(frames.back() + 0.03));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NEAR(tracks[0].velocity[0], o.vx, 0.1 * o.vx);
    EXPECT_NEAR(tracks[0].velocity[1], o.vy, 0.15 * o.vy);
    EXPECT_EQ(tracks[0].label, "person");
    const double later = frames.back() + 0.03 + 0.2;
    const auto box = tracker.box_at(tracks[0].id, capture_ns(later));
    ASSERT_TRUE(box.has_value());
    EXPECT_GT(corners_iou(*box, o.box_at(later)), 0.8f);
    EXPECT_FALSE(tracker.box_at("no such id", capture_ns(later)).has_value());
}

TEST(Tracker, ConfirmsAtTheThirdOfFiveFramesAndCountsTracksInView) {
    // Seen in frames 0, 2 and 4 (every other frame): tentative until the third sighting.
    SceneObject o = walker(300, 0);
    o.hidden = {{0.5 / 30, 1.5 / 30}, {2.5 / 30, 3.5 / 30}};
    track::Tracker tracker = make_tracker();
    const std::vector<double> frames = even_frames(5, 1.0 / 30);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& tracks = tracker.update(detections_at({o}, frames[i]), capture_ns(frames[i]));
        EXPECT_EQ(tracks.size(), i == 4 ? 1u : 0u) << "frame " << i;
        EXPECT_EQ(tracker.in_view(), i == 4 ? 1u : 0u) << "frame " << i;
    }
}

// The zones go by where the detector saw the object: each track carries its latest matched
// detection's box as it was, while its own box is smoothed; a lost track keeps the last one.
TEST(Tracker, CarriesTheLatestMatchedDetectionsBox) {
    track::Tracker tracker = make_tracker();
    std::vector<detection> frame;
    for (int i = 0; i < 10; ++i) {
        // Steps of 16 px at rest in between, as the scene's grid moves its objects.
        frame = {{{200.0f + 16.0f * static_cast<float>(i / 3), 240, 80, 80}, kPerson, 0.9f}};
        const auto& tracks = tracker.update(frame, capture_ns(i / 30.0));
        if (i < 2) continue;
        ASSERT_EQ(tracks.size(), 1u) << "frame " << i;
        EXPECT_EQ(tracks[0].detected.x, frame[0].bbox.x) << "frame " << i;
        EXPECT_EQ(tracks[0].detected.y, frame[0].bbox.y);
        EXPECT_EQ(tracks[0].detected.w, frame[0].bbox.w);
        EXPECT_EQ(tracks[0].detected.h, frame[0].bbox.h);
    }
    const auto& lost = tracker.update({}, capture_ns(10 / 30.0));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].state, track::TrackState::lost);
    EXPECT_EQ(lost[0].detected.x, frame[0].bbox.x);
}

TEST(Tracker, SkipsSuppressedAndMalformedDetections) {
    track::Tracker tracker = make_tracker();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<detection> odd = {{{100, 100, 50, 50}, kPerson, 0.0f},
                                        {{nan, 100, 50, 50}, kPerson, 0.9f},
                                        {{100, 100, 0, 50}, kPerson, 0.9f},
                                        {{100, 100, -5, 50}, kPerson, 0.9f},
                                        {{100, 100, 50, 50}, kPerson, nan}};
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tracker.update(odd, capture_ns(i / 30.0)).empty());
}

TEST(TrackIds, CarryStartTimeCounterAndRandomSuffix) {
    track::TrackIdSource first(1734420000, 1);
    track::TrackIdSource restarted(1734420000, 2);
    const std::regex form(R"(1734420000\.(\d+)-[0-9a-f]{6})");
    std::set<std::string> all;
    for (int i = 1; i <= 50; ++i) {
        const std::string a = first.next();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(a, m, form)) << a;
        EXPECT_EQ(m[1].str(), std::to_string(i));
        all.insert(a);
        all.insert(restarted.next());
    }
    EXPECT_EQ(all.size(), 100u);
}

}  // namespace
}  // namespace track_test
