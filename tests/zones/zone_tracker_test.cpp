// Zone presence decode by decode: inertia, loitering, leaving, entered zones and the counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/zones/parsed_config.h"
#include "zones/zone_tracker.h"

namespace {

using zones::ZoneObject;
using Names = std::vector<std::string>;

using namespace zones_test;

// The lower half of the frame is the driveway; an object stands inside at y 400, outside at 100.
std::string driveway(int inertia, double loitering_time) {
    // std::to_string writes a double with six decimals, so 0.3 reaches the parser as 0.300000.
    return "zones:\n  driveway:\n    coordinates: [[0, 240], [640, 240], [640, 480], [0, 480]]\n    inertia: " +
           std::to_string(inertia) + "\n    loitering_time: " + std::to_string(loitering_time) + "\n";
}

ZoneObject standing_at(std::string_view id, int label, float foot_y) {
    // The box is 40 high and placed by its centre, so its bottom edge, the point that decides the
    // zone, falls exactly on foot_y.
    return {id, label, Box{320, foot_y - 20, 40, 40}};
}

// Inside and outside refer to the driveway only. In a test with further zones, the outside
// position at y 100 may well lie in another one.
ZoneObject at(std::string_view id, int label, bool inside) {
    return standing_at(id, label, inside ? 400.0f : 100.0f);
}

// One object's decodes: whether it is inside the zone at each, at 10 decodes a second.
struct PresenceCase {
    const char* name;
    int inertia;
    double loitering_time;
    // Must have as many entries as in_zone, because the test reads both with the same decode
    // index.
    std::vector<bool> inside;
    std::vector<bool> in_zone;  // expected after each decode
};

class Presence : public testing::TestWithParam<PresenceCase> {};

TEST_P(Presence, FollowsInertiaAndLoitering) {
    const PresenceCase& c = GetParam();
    zones::ZoneTracker tracker(parsed(driveway(c.inertia, c.loitering_time)));
    // Tells whether the object has been in the zone at any decode so far. Entered zones are a
    // history, so the expectation stays true after the object leaves, unlike the one for current
    // zones.
    bool ever = false;
    for (std::size_t i = 0; i < c.inside.size(); ++i) {
        const std::vector<ZoneObject> objects{at("7", kPerson, c.inside[i])};
        tracker.update(static_cast<double>(i) * 0.1, objects);
        ever = ever || c.in_zone[i];
        EXPECT_EQ(tracker.current_zones("7"), c.in_zone[i] ? Names{"driveway"} : Names{}) << "decode " << i;
        EXPECT_EQ(tracker.entered_zones("7"), ever ? Names{"driveway"} : Names{}) << "decode " << i;
        // Zones are addressed by their position in the file, and the driveway is the only one, at
        // 0. The count follows confirmed presence rather than position: an object standing inside
        // is not counted until inertia and loitering are met.
        EXPECT_EQ(tracker.count(0, kPerson), c.in_zone[i] ? 1 : 0) << "decode " << i;
        EXPECT_EQ(tracker.count_all(0), c.in_zone[i] ? 1 : 0) << "decode " << i;
        EXPECT_EQ(tracker.count(0, kCar), 0);
    }
}

// Inertia is the number of consecutive decodes inside that are needed to enter. In the interrupted
// case the run goes 1, 2, 0, 1, 2, 3, so the object enters at the sixth decode; leaving takes a
// single decode outside. In the last case the loitering time of 0.1 s has passed by the second
// decode, but inertia 4 holds the object back until the fourth.
INSTANTIATE_TEST_SUITE_P(
    Decodes, Presence,
    testing::Values(
        PresenceCase{"InertiaOneEntersAtOnce", 1, 0, {false, true, true, false}, {false, true, true, false}},
        PresenceCase{"InertiaThreeEntersAtTheThird", 3, 0, {true, true, true, true}, {false, false, true, true}},
        PresenceCase{"AnInterruptionStartsTheCountAgain",
                     3,
                     0,
                     {true, true, false, true, true, true},
                     {false, false, false, false, false, true}},
        PresenceCase{"LeavingIsImmediateAndReenteringCountsAfresh",
                     2,
                     0,
                     {true, true, true, false, true, true},
                     {false, true, true, false, false, true}},
        // 0.3 s after the first decode inside: the fourth decode (times 0.1 .. 0.4).
        PresenceCase{"LoiteringTimeHonoured",
                     1,
                     0.3,
                     {false, true, true, true, true, false},
                     {false, false, false, false, true, false}},
        PresenceCase{"InertiaAndLoiteringBothNeeded",
                     4,
                     0.1,
                     {true, true, true, true, true},
                     {false, false, false, true, true}}),
    [](const testing::TestParamInfo<PresenceCase>& info) { return std::string(info.param.name); });

TEST(ZoneTracker, CountsPerLabelAndAllOnlyForTheZonesLabels) {
    // The lawn covers the whole frame and names no labels, so it takes all four objects; the
    // driveway covers the lower half and takes cars only. The overlap lets one object be in two
    // zones at once.
    zones::ZoneTracker tracker(parsed(
        "zones:\n  driveway:\n    coordinates: [[0, 240], [640, 240], [640, 480], [0, 480]]\n    objects: [car]\n"
        "    inertia: 1\n  lawn:\n    coordinates: [[0, 0], [640, 0], [640, 480], [0, 480]]\n    inertia: 1\n"));
    const std::vector<ZoneObject> frame{at("1", kCar, true), at("2", kCar, true), at("3", kPerson, true),
                                        at("4", kDog, false)};
    tracker.update(0, frame);
    EXPECT_EQ(tracker.count(0, kCar), 2);
    // Person 3 stands within the driveway's outline, so it is the label alone that keeps it out.
    EXPECT_EQ(tracker.count(0, kPerson), 0) << "the driveway takes cars only";
    EXPECT_EQ(tracker.count_all(0), 2);
    EXPECT_EQ(tracker.count(1, kCar), 2);
    EXPECT_EQ(tracker.count(1, kPerson), 1);
    EXPECT_EQ(tracker.count(1, kDog), 1);
    EXPECT_EQ(tracker.count_all(1), 4);
    // Both zones are entered in the same decode, and they are listed in file order.
    EXPECT_EQ(tracker.current_zones("1"), (Names{"driveway", "lawn"}));
    EXPECT_EQ(tracker.current_zones("3"), (Names{"lawn"}));

    // Car 1 drives out of the driveway, car 2 goes away: counts follow, entered zones stay.
    tracker.update(0.1, std::vector<ZoneObject>{at("1", kCar, false), at("3", kPerson, true), at("4", kDog, false)});
    // Car 1 at y 100 has left the driveway but is still on the lawn, and car 2 is missing from the
    // update. The lawn is left with car 1, person 3 and dog 4, which makes 3.
    EXPECT_EQ(tracker.count(0, kCar), 0);
    EXPECT_EQ(tracker.count_all(0), 0);
    EXPECT_EQ(tracker.count_all(1), 3);
    EXPECT_EQ(tracker.current_zones("1"), (Names{"lawn"}));
    EXPECT_EQ(tracker.entered_zones("1"), (Names{"driveway", "lawn"}));
    EXPECT_EQ(tracker.entered_zones("2"), Names{}) << "an object no longer passed in is forgotten";

    // An update without objects still has to run, since it is what brings the counts back to 0.
    tracker.update(0.2, std::vector<ZoneObject>{});
    EXPECT_EQ(tracker.count_all(1), 0);
    // The file has two zones, so index 5 is out of range; the query must answer 0 instead of
    // failing.
    EXPECT_EQ(tracker.count(5, kCar), 0) << "no such zone";
}

TEST(ZoneTracker, EnteredZonesInTheOrderOfFirstEntry) {
    // The file lists the driveway first; the object stands on the lawn (upper half) first.
    zones::ZoneTracker tracker(
        parsed("zones:\n  driveway:\n    coordinates: [[0, 240], [640, 240], [640, 480], [0, 480]]\n    inertia: 1\n"
               "  lawn:\n    coordinates: [[0, 0], [640, 0], [640, 239], [0, 239]]\n    inertia: 1\n"));
    tracker.update(0, std::vector<ZoneObject>{standing_at("1", kPerson, 100)});
    tracker.update(0.1, std::vector<ZoneObject>{standing_at("1", kPerson, 400)});
    // Going back to the lawn is a second entry, which must neither add the name again nor move it:
    // the lawn stays ahead of the driveway. The outlines end at y 239 and start at y 240, so the
    // object is in one zone at a time.
    tracker.update(0.2, std::vector<ZoneObject>{standing_at("1", kPerson, 100)});
    EXPECT_EQ(tracker.current_zones("1"), Names{"lawn"});
    EXPECT_EQ(tracker.entered_zones("1"), (Names{"lawn", "driveway"}));
}

TEST(ZoneTracker, AnObjectNotSeenKeepsItsProgressAndIsNotCounted) {
    zones::ZoneTracker tracker(parsed(driveway(3, 0)));
    // Passes the object at a place inside the zone even when it is not seen, as a predicted
    // position would be, so only the seen flag differs between decodes.
    auto decode = [&](double time, bool seen) {
        ZoneObject object = at("1", kPerson, true);
        object.seen = seen;
        tracker.update(time, std::vector<ZoneObject>{object});
    };
    decode(0.0, true);
    decode(0.1, true);
    decode(0.2, false);  // hidden for a decode: neither a third decode inside nor an interruption
    EXPECT_EQ(tracker.current_zones("1"), Names{});
    // The third seen decode inside, after those at 0.0 and 0.1, completes inertia 3. Had the
    // hidden decode reset the run, this would be only the first.
    decode(0.3, true);
    EXPECT_EQ(tracker.current_zones("1"), Names{"driveway"});
    EXPECT_EQ(tracker.count_all(0), 1);
    decode(0.4, false);
    EXPECT_EQ(tracker.current_zones("1"), Names{"driveway"}) << "still in while only predicted";
    EXPECT_EQ(tracker.count_all(0), 0) << "only objects seen in the decode are counted";
}

TEST(ZoneTracker, OccupancyKeepsEveryLabelAZoneHasHeld) {
    zones::ZoneTracker tracker(parsed(driveway(1, 0)));
    tracker.update(0, std::vector<ZoneObject>{at("1", kCar, true), at("2", kPerson, true), at("3", kDog, false)});
    using Label = zones::ZoneCount::Label;
    // Labels come in order of class id, person 0 before car 2, although the car was passed first.
    // The dog stands outside and has never been in the zone, so it has no entry at all.
    EXPECT_EQ(tracker.occupancy(),
              (std::vector<zones::ZoneCount>{{"driveway", 2, {Label{kPerson, 1}, Label{kCar, 1}}}}));
    // Car 1 is missing from this update. Its label stays in the list at 0, so a reader of the
    // counts sees the drop instead of a value that vanishes.
    tracker.update(0.1, std::vector<ZoneObject>{at("2", kPerson, true)});
    EXPECT_EQ(tracker.occupancy(),
              (std::vector<zones::ZoneCount>{{"driveway", 1, {Label{kPerson, 1}, Label{kCar, 0}}}}))
        << "a label that left is reported at 0";
}

// A reload between decodes: an object (a person) stands at `before` feet y for two decodes
// (at 10 decodes a second) under the first file, then at `after` under the second.
struct ReloadCase {
    const char* name;
    // Complete YAML texts, each including the zones key.
    std::string first, second;
    std::vector<float> before, after;
    // Needs one entry for each value in `after`, as both are read with the same index.
    std::vector<bool> in_zone_after;  // in the second file's first zone, after each decode there
    Names entered;                    // at the end
};

class Reload : public testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, KeepsWhatTheUserDidNotChange) {
    const ReloadCase& c = GetParam();
    zones::ZoneTracker tracker(parsed(c.first));
    double time = 0;
    // The clock steps before each update and runs on after the reload, so the tracker sees evenly
    // spaced decodes, 0.1, 0.2, then 0.3, with no jump at the change of file.
    for (const float y : c.before) tracker.update(time += 0.1, std::vector<ZoneObject>{standing_at("1", kPerson, y)});
    const auto second = parsed(c.second);
    // Happens between two updates, so the first decode after it is already judged by the new zones
    // while the object's earlier state is still there.
    tracker.reconfigure(second);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
        tracker.update(time += 0.1, std::vector<ZoneObject>{standing_at("1", kPerson, c.after[i])});
        const bool expected = c.in_zone_after[i];
        const Names current = tracker.current_zones("1");
        // The emptiness check must come first, since front() on an empty list is undefined. The
        // name is taken from the second file because a reload can shift positions: once the
        // driveway is removed, index 0 is the lawn.
        EXPECT_EQ(!current.empty() && current.front() == second->zones.at(0).name, expected) << "decode " << i;
        EXPECT_EQ(tracker.count_all(0), expected ? 1 : 0) << "decode " << i;
        EXPECT_EQ(tracker.count(0, kPerson), expected ? 1 : 0) << "decode " << i;
    }
    // The history outlives the zones themselves: a removed or renamed zone the object once entered
    // is still listed, under its old name.
    EXPECT_EQ(tracker.entered_zones("1"), c.entered);
}

// Feet at y 400 are inside kLower but above kLowest, which starts at 420, and feet at 100 are
// inside kUpper only.
const std::string kLower = "[[0, 240], [640, 240], [640, 480], [0, 480]]";
const std::string kLowest = "[[0, 420], [640, 420], [640, 480], [0, 480]]";
const std::string kUpper = "[[0, 0], [640, 0], [640, 200], [0, 200]]";

// Returns one entry without the zones key, so several can be joined under it. `extra` is appended
// as it is and must bring its own four-space indentation and line feed.
std::string zone(const std::string& name, const std::string& polygon, int inertia, const std::string& extra = "") {
    return "  " + name + ":\n    coordinates: " + polygon + "\n    inertia: " + std::to_string(inertia) + "\n" + extra;
}

// State is carried over by zone name, so the renamed zone starts at zero and needs two fresh
// decodes. An occupant still inside stays in even when the new inertia is 5 and it has only been
// there for three decodes. Progress counts too: one decode inside under inertia 3 plus one after
// the reload satisfies the new inertia 2. An occupant outside the moved outline is dropped at 400,
// then needs two decodes at 450 to return.
INSTANTIATE_TEST_SUITE_P(
    Files, Reload,
    testing::Values(ReloadCase{"SameFileKeepsTheOccupant",
                               "zones:\n" + zone("driveway", kLower, 2),
                               "zones:\n" + zone("driveway", kLower, 2),
                               {400, 400},
                               {400, 100},
                               {true, false},
                               {"driveway"}},
                    ReloadCase{"RemovedZoneLeavesAtOnce",
                               "zones:\n" + zone("driveway", kLower, 1) + zone("lawn", kUpper, 1),
                               "zones:\n" + zone("lawn", kUpper, 1),
                               {400, 400},
                               {400, 100},
                               {false, true},
                               {"driveway", "lawn"}},
                    ReloadCase{"MovedOutlineKeepsAnOccupantStillInside",
                               "zones:\n" + zone("driveway", kLower, 2),
                               "zones:\n" + zone("driveway", "[[0, 300], [640, 300], [640, 480], [0, 480]]", 5),
                               {400, 400},
                               {400, 400},
                               {true, true},
                               {"driveway"}},
                    ReloadCase{"MovedOutlineDropsAnOccupantNowOutside",
                               "zones:\n" + zone("driveway", kLower, 2),
                               "zones:\n" + zone("driveway", kLowest, 2),
                               {400, 400},
                               {400, 450, 450},
                               {false, false, true},
                               {"driveway"}},
                    ReloadCase{"ProgressCarriesOverToTheNewInertia",
                               "zones:\n" + zone("driveway", kLower, 3),
                               "zones:\n" + zone("driveway", kLower, 2),
                               {100, 400},
                               {400, 400},
                               {true, true},
                               {"driveway"}},
                    ReloadCase{"RenamedZoneIsEnteredAfresh",
                               "zones:\n" + zone("driveway", kLower, 2),
                               "zones:\n" + zone("drive", kLower, 2),
                               {400, 400},
                               {400, 400},
                               {false, true},
                               {"driveway", "drive"}},
                    ReloadCase{"ZoneThatNoLongerTakesTheLabelLetsItGo",
                               "zones:\n" + zone("driveway", kLower, 1),
                               "zones:\n" + zone("driveway", kLower, 1, "    objects: [car]\n"),
                               {400, 400},
                               {400},
                               {false},
                               {"driveway"}}),
    [](const testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.name); });

}  // namespace
