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
    return "zones:\n  driveway:\n    coordinates: [[0, 240], [640, 240], [640, 480], [0, 480]]\n    inertia: " +
           std::to_string(inertia) + "\n    loitering_time: " + std::to_string(loitering_time) + "\n";
}

ZoneObject at(std::uint64_t id, int label, bool inside) {
    const float foot = inside ? 400.0f : 100.0f;
    return {id, label, Box{320, foot - 20, 40, 40}};
}

// One object's decodes: whether it is inside the zone at each, at 10 decodes a second.
struct PresenceCase {
    const char* name;
    int inertia;
    double loitering_time;
    std::vector<bool> inside;
    std::vector<bool> in_zone;  // expected after each decode
};

class Presence : public testing::TestWithParam<PresenceCase> {};

TEST_P(Presence, FollowsInertiaAndLoitering) {
    const PresenceCase& c = GetParam();
    zones::ZoneTracker tracker(parsed(driveway(c.inertia, c.loitering_time)));
    bool ever = false;
    for (std::size_t i = 0; i < c.inside.size(); ++i) {
        const std::vector<ZoneObject> objects{at(7, kPerson, c.inside[i])};
        tracker.update(static_cast<double>(i) * 0.1, objects);
        ever = ever || c.in_zone[i];
        EXPECT_EQ(tracker.current_zones(7), c.in_zone[i] ? Names{"driveway"} : Names{}) << "decode " << i;
        EXPECT_EQ(tracker.entered_zones(7), ever ? Names{"driveway"} : Names{}) << "decode " << i;
        EXPECT_EQ(tracker.count(0, kPerson), c.in_zone[i] ? 1 : 0) << "decode " << i;
        EXPECT_EQ(tracker.count_all(0), c.in_zone[i] ? 1 : 0) << "decode " << i;
        EXPECT_EQ(tracker.count(0, kCar), 0);
    }
}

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
    zones::ZoneTracker tracker(parsed(
        "zones:\n  driveway:\n    coordinates: [[0, 240], [640, 240], [640, 480], [0, 480]]\n    objects: [car]\n"
        "    inertia: 1\n  lawn:\n    coordinates: [[0, 0], [640, 0], [640, 480], [0, 480]]\n    inertia: 1\n"));
    const std::vector<ZoneObject> frame{at(1, kCar, true), at(2, kCar, true), at(3, kPerson, true), at(4, kDog, false)};
    tracker.update(0, frame);
    EXPECT_EQ(tracker.count(0, kCar), 2);
    EXPECT_EQ(tracker.count(0, kPerson), 0) << "the driveway takes cars only";
    EXPECT_EQ(tracker.count_all(0), 2);
    EXPECT_EQ(tracker.count(1, kCar), 2);
    EXPECT_EQ(tracker.count(1, kPerson), 1);
    EXPECT_EQ(tracker.count(1, kDog), 1);
    EXPECT_EQ(tracker.count_all(1), 4);
    EXPECT_EQ(tracker.current_zones(1), (Names{"driveway", "lawn"}));
    EXPECT_EQ(tracker.current_zones(3), (Names{"lawn"}));

    // Car 1 drives out of the driveway, car 2 goes away: counts follow, entered zones stay.
    tracker.update(0.1, std::vector<ZoneObject>{at(1, kCar, false), at(3, kPerson, true), at(4, kDog, false)});
    EXPECT_EQ(tracker.count(0, kCar), 0);
    EXPECT_EQ(tracker.count_all(0), 0);
    EXPECT_EQ(tracker.count_all(1), 3);
    EXPECT_EQ(tracker.current_zones(1), (Names{"lawn"}));
    EXPECT_EQ(tracker.entered_zones(1), (Names{"driveway", "lawn"}));
    EXPECT_EQ(tracker.entered_zones(2), Names{}) << "an object no longer passed in is forgotten";

    tracker.update(0.2, std::vector<ZoneObject>{});
    EXPECT_EQ(tracker.count_all(1), 0);
    EXPECT_EQ(tracker.count(5, kCar), 0) << "no such zone";
}

}  // namespace
