// The configuration file's reading: good files give the struct the pipeline uses, and every bad
// one gives one line naming the file, line and column of the fault.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config_parser.h"
#include "postproc/output_decode.h"

namespace {

using config::CameraConfig;

// Positions in `label_file_map`, used to index the label lists of the configuration and its zones.
// They must change with the map's order, or the checks below look at other labels.
constexpr int kPerson = 0, kCar = 2, kDog = 16, kTrafficLight = 9;

// Parses text without touching the disk. The name given here becomes the prefix of messages, which
// is why each expected error in BadFile starts with "cam0.yaml:".
config::ParseResult parse(const std::string& text) {
    return config::parse_camera_config(text, "cam0.yaml", label_file_map);
}

struct GoodCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    const char* text;
    std::function<void(const CameraConfig&)> check;
};

class GoodFile : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodFile, GivesTheConfiguration) {
    const config::ParseResult result = parse(GetParam().text);
    // Fatal, because the lines below dereference `config`; the parser's message explains the
    // failure.
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.error, "");
    // Also fatal: the checks index as far as kDog, 16, which would read past the end of a shorter
    // list.
    ASSERT_EQ(result.config->labels.size(), label_file_map.size());
    GetParam().check(*result.config);
}

const char* const kFullExample = R"(
detect:
  min_score: 0.5
objects:
  track: [person, car]
  filters:
    person: {min_score: 0.6, min_area: 1500, max_area: 100000, min_ratio: 0.2, max_ratio: 5}
masks:
  - [[0, 0], [200, 0], [200, 80], [0, 80]]
zones:
  driveway:
    coordinates: [[0, 300], [640, 300], [640, 480], [0, 480]]
    objects: [car]
    inertia: 3
    loitering_time: 0
  porch:
    coordinates: [[10, 10], [100, 10], [50, 90.5]]
    inertia: 1
    loitering_time: 2.5
draw_zones: true
)";

// The last case tests the edges of what a polygon may be: the point (320, 100) dents the shape
// inwards, and 640 and 480 still belong to the frame, while BadFile expects 641 and 481 to be
// refused.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodFile,
    testing::Values(
        GoodCase{"Empty", "",
                 [](const CameraConfig& c) {
                     EXPECT_EQ(c.min_score, 0.5f);
                     for (const config::LabelRule& rule : c.labels) {
                         // Without `objects.track` every label is tracked; a list, once given,
                         // switches the others off, as the next case shows for dog.
                         EXPECT_TRUE(rule.tracked);
                         EXPECT_FALSE(rule.filtered);
                         EXPECT_EQ(rule.min_score, 0.5f);
                     }
                     EXPECT_TRUE(c.masks.empty());
                     EXPECT_TRUE(c.zones.empty());
                     EXPECT_FALSE(c.draw_zones);
                 }},
        GoodCase{"FullExample", kFullExample,
                 [](const CameraConfig& c) {
                     EXPECT_TRUE(c.labels[kPerson].tracked);
                     EXPECT_TRUE(c.labels[kCar].tracked);
                     EXPECT_FALSE(c.labels[kDog].tracked);
                     const config::LabelRule& person = c.labels[kPerson];
                     EXPECT_TRUE(person.filtered);
                     // A float literal, since 0.6 has no exact binary form and the float and
                     // double nearest to it are not equal.
                     EXPECT_EQ(person.min_score, 0.6f);
                     EXPECT_EQ(person.min_area, 1500);
                     EXPECT_EQ(person.max_area, 100000);
                     EXPECT_DOUBLE_EQ(person.min_ratio, 0.2);
                     EXPECT_EQ(person.max_ratio, 5);
                     // Being tracked does not make a label filtered: car keeps the open upper
                     // bound because `filters` names person alone.
                     EXPECT_FALSE(c.labels[kCar].filtered);
                     EXPECT_EQ(c.labels[kCar].max_area, config::kNoLimit);
                     ASSERT_EQ(c.masks.size(), 1u);
                     EXPECT_EQ(c.masks[0].size(), 4u);
                     // The third point, [200, 80], has unequal coordinates, so swapped x and y
                     // would be noticed.
                     EXPECT_EQ(c.masks[0][2].x, 200);
                     EXPECT_EQ(c.masks[0][2].y, 80);
                     ASSERT_EQ(c.zones.size(), 2u);
                     EXPECT_EQ(c.zones[0].name, "driveway");
                     EXPECT_EQ(c.zones[0].inertia, 3);
                     // A zone's own `objects` list narrows the tracked labels: person is tracked
                     // by the camera but does not count in driveway.
                     EXPECT_TRUE(c.zones[0].labels[kCar]);
                     EXPECT_FALSE(c.zones[0].labels[kPerson]);
                     EXPECT_EQ(c.zones[1].name, "porch");
                     EXPECT_EQ(c.zones[1].coordinates[2].y, 90.5);
                     EXPECT_EQ(c.zones[1].loitering_time, 2.5);
                     EXPECT_TRUE(c.zones[1].labels[kPerson]) << "a zone takes every tracked label by default";
                     EXPECT_TRUE(c.zones[1].labels[kCar]);
                     EXPECT_FALSE(c.zones[1].labels[kDog]);
                     EXPECT_TRUE(c.draw_zones);
                 }},
        GoodCase{"LowDetectScoreIsEveryLabelsDefault",
                 "objects:\n  filters:\n    dog: {min_score: 0.7}\ndetect: {min_score: 0.3}\n",
                 [](const CameraConfig& c) {
                     // `detect` stands after `objects` in this text, so the default score has to
                     // reach the labels whatever the order of the keys. Person has no filter and
                     // gets 0.3; dog keeps its own 0.7.
                     EXPECT_EQ(c.min_score, 0.3f);
                     EXPECT_EQ(c.labels[kPerson].min_score, 0.3f);
                     EXPECT_EQ(c.labels[kDog].min_score, 0.7f);
                 }},
        GoodCase{"LabelsWithSpacesByEitherName", "objects:\n  track: [traffic_light, \"traffic light\", person]\n",
                 [](const CameraConfig& c) {
                     // Both spellings lead to index 9, and naming the same label twice is
                     // accepted.
                     EXPECT_TRUE(c.labels[kTrafficLight].tracked);
                     EXPECT_TRUE(c.labels[kPerson].tracked);
                     EXPECT_FALSE(c.labels[kCar].tracked);
                 }},
        GoodCase{"ConcavePolygonAndFrameCorners", "masks:\n  - [[0, 0], [640, 0], [640, 480], [320, 100], [0, 480]]\n",
                 [](const CameraConfig& c) { EXPECT_EQ(c.masks.at(0).size(), 5u); }}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    const char* text;
    const char* error;
};

class BadFile : public testing::TestWithParam<BadCase> {};

TEST_P(BadFile, GivesOneLineWithItsPosition) {
    const config::ParseResult result = parse(GetParam().text);
    // Not fatal, since nothing below needs `config`: a wrongly accepted text also reports the
    // message it gave.
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
}

// The position depends on the fault. A bad value is reported where the value starts, an unknown
// key at the key, a duplicate at its second appearance, reversed bounds at the upper bound's
// value, and a faulty polygon at its opening bracket. Edges and points are counted from 1, and the
// last edge closes the polygon: in MaskOnALine edge 3 runs from (100, 100) back to (0, 0) over
// edge 1. In MaskSelfIntersecting edges 1 and 3 meet at (50, 50). The area limit 307200 is 640 *
// 480.
INSTANTIATE_TEST_SUITE_P(
    Files, BadFile,
    testing::Values(
        BadCase{"NotYaml", "detect: [1, 2\n", "cam0.yaml:2:1: end of sequence flow not found"},
        BadCase{"NotAMapping", "- 1\n",
                "cam0.yaml:1:1: the file must be a mapping of detect, objects, masks, zones, draw_zones"},
        BadCase{"UnknownTopKey", "detect: {min_score: 0.6}\ndraw_zone: true\n",
                "cam0.yaml:2:1: unknown key \"draw_zone\" in the file (expected detect, objects, masks, zones, "
                "draw_zones)"},
        BadCase{"UnknownDetectKey", "detect:\n  min_scor: 0.6\n",
                "cam0.yaml:2:3: unknown key \"min_scor\" in detect (expected min_score)"},
        BadCase{"DuplicateKey", "draw_zones: true\ndraw_zones: false\n",
                "cam0.yaml:2:1: duplicate key \"draw_zones\" in the file"},
        BadCase{"ScoreNotANumber", "detect:\n  min_score: high\n",
                "cam0.yaml:2:14: min_score must be a number from 0.1 to 1"},
        BadCase{"ScoreOutOfRange", "detect:\n  min_score: 1.5\n",
                "cam0.yaml:2:14: min_score must be a number from 0.1 to 1"},
        BadCase{"ScoreNaN", "detect:\n  min_score: .nan\n", "cam0.yaml:2:14: min_score must be a number from 0.1 to 1"},
        BadCase{"DetectNotAMapping", "detect: 0.5\n", "cam0.yaml:1:9: detect must be a mapping"},
        BadCase{"TrackNotAList", "objects:\n  track: person\n", "cam0.yaml:2:10: track must be a list"},
        BadCase{"EmptyTrack", "objects:\n  track: []\n", "cam0.yaml:2:10: track must name at least one label"},
        BadCase{"UnknownLabel", "objects:\n  track: [person, persn]\n", "cam0.yaml:2:19: unknown label \"persn\""},
        BadCase{"UpperCaseLabel", "objects:\n  track: [Person]\n", "cam0.yaml:2:11: unknown label \"Person\""},
        BadCase{"FilterOfUntrackedLabel", "objects:\n  track: [person]\n  filters:\n    car: {min_area: 10}\n",
                "cam0.yaml:4:5: filters for \"car\", which objects.track does not list"},
        BadCase{"UnknownFilterKey", "objects:\n  filters:\n    person: {min_size: 10}\n",
                "cam0.yaml:3:14: unknown key \"min_size\" in filters.person (expected min_score, min_area, "
                "max_area, min_ratio, max_ratio)"},
        BadCase{"NegativeArea", "objects:\n  filters:\n    person: {min_area: -1}\n",
                "cam0.yaml:3:24: min_area must be a number from 0 to 307200"},
        BadCase{"AreaBoundsReversed", "objects:\n  filters:\n    person: {min_area: 500, max_area: 400}\n",
                "cam0.yaml:3:39: max_area is below min_area"},
        BadCase{"RatioTooLarge", "objects:\n  filters:\n    person: {max_ratio: 1000}\n",
                "cam0.yaml:3:25: max_ratio must be a number from 0 to 640"},
        BadCase{"RatioBoundsReversed", "objects:\n  filters:\n    person: {min_ratio: 2, max_ratio: 1}\n",
                "cam0.yaml:3:39: max_ratio is below min_ratio"},
        BadCase{"MaskTwoPoints", "masks:\n  - [[0, 0], [10, 10]]\n",
                "cam0.yaml:2:5: mask: a polygon needs at least 3 points"},
        BadCase{"MaskSelfIntersecting", "masks:\n  - [[0, 0], [100, 100], [100, 0], [0, 100]]\n",
                "cam0.yaml:2:5: mask: edges 1 and 3 cross"},
        BadCase{"MaskOnALine", "masks:\n  - [[0, 0], [50, 50], [100, 100]]\n",
                "cam0.yaml:2:5: mask: edges 1 and 3 overlap"},
        BadCase{"MaskRepeatedPoint", "masks:\n  - [[0, 0], [50, 0], [50, 0], [0, 50]]\n",
                "cam0.yaml:2:5: mask: point 3 repeats the one before"},
        BadCase{"PointOutOfFrame", "masks:\n  - [[0, 0], [641, 0], [0, 50]]\n",
                "cam0.yaml:2:15: x must be a number from 0 to 640"},
        BadCase{"PointBelowFrame", "masks:\n  - [[0, 0], [64, 0], [0, 481]]\n",
                "cam0.yaml:2:27: y must be a number from 0 to 480"},
        BadCase{"PointWithThreeNumbers", "masks:\n  - [[0, 0, 1], [64, 0], [0, 48]]\n",
                "cam0.yaml:2:6: a point must be [x, y]"},
        BadCase{"ZoneBadName", "zones:\n  Drive-way:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n",
                "cam0.yaml:2:3: zone name \"Drive-way\" must be 1 to 64 lower-case letters, digits and _"},
        BadCase{"ZoneNamedAsALabel", "zones:\n  traffic_light:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n",
                "cam0.yaml:2:3: zone name \"traffic_light\" is taken by a topic of the camera"},
        BadCase{"ZoneNamedAsATopic", "zones:\n  stats:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n",
                "cam0.yaml:2:3: zone name \"stats\" is taken by a topic of the camera"},
        BadCase{"ZoneNamedAsTheZoneTotal", "zones:\n  all:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n",
                "cam0.yaml:2:3: zone name \"all\" is taken by a topic of the camera"},
        BadCase{"DuplicateZone",
                "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n  yard:\n    coordinates: [[0, 0], "
                "[64, 0], [0, 48]]\n",
                "cam0.yaml:4:3: duplicate key \"yard\" in zones"},
        BadCase{"ZoneWithoutCoordinates", "zones:\n  yard:\n    inertia: 2\n",
                "cam0.yaml:2:3: zone \"yard\" needs coordinates"},
        BadCase{"ZoneInertiaNotWhole",
                "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n    inertia: 2.5\n",
                "cam0.yaml:4:14: inertia must be a whole number from 1 to 100"},
        BadCase{"ZoneInertiaZero", "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n    inertia: 0\n",
                "cam0.yaml:4:14: inertia must be a whole number from 1 to 100"},
        BadCase{"ZoneLoiteringNegative",
                "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n    loitering_time: -1\n",
                "cam0.yaml:4:21: loitering_time must be a number from 0 to 86400"},
        BadCase{"ZoneUntrackedLabel",
                "objects:\n  track: [person]\nzones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n    "
                "objects: [person, car]\n",
                "cam0.yaml:6:23: label \"car\" is not tracked"},
        BadCase{"ZoneUnknownKey", "zones:\n  yard:\n    coordinates: [[0, 0], [64, 0], [0, 48]]\n    inertai: 2\n",
                "cam0.yaml:4:5: unknown key \"inertai\" in zone \"yard\" (expected coordinates, objects, inertia, "
                "loitering_time)"},
        BadCase{"DrawZonesNotABoolean", "draw_zones: maybe\n", "cam0.yaml:1:13: draw_zones must be true or false"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(ConfigFile, AMissingFileIsOneLineNamingIt) {
    const config::ParseResult result = config::load_camera_config("/nonexistent/cam9.yaml", label_file_map);
    EXPECT_FALSE(result.config);
    // There is no line or column to give, so the path is followed by the system's own text for the
    // error.
    EXPECT_EQ(result.error, "/nonexistent/cam9.yaml: cannot open: No such file or directory");
}

TEST(ConfigFile, AFileOnDiskIsReadWhole) {
    const std::string path = testing::TempDir() + "/config_parser_test.yaml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(path) << kFullExample;
    const config::ParseResult result = config::load_camera_config(path, label_file_map);
    // Removed before the assertions, so a failing one does not leave the file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(config::summary(*result.config, label_file_map), "2 zones, 1 mask, filters for person");
}

// The example the package installs: all defaults as shipped, and a valid file once its settings
// are uncommented (each "# " at a line's start removed; "## " lines are explanations).
TEST(ConfigFile, TheShippedExampleIsValidCommentedAndUncommented) {
    const std::string path = std::string(VISICAM_SOURCE_DIR) + "/packaging/cam0.yaml.example";
    const config::ParseResult shipped = config::load_camera_config(path, label_file_map);
    ASSERT_TRUE(shipped.config) << shipped.error;
    // With the settings still commented out this equals an empty file, and the summary drops the
    // filter part when no label has one.
    EXPECT_EQ(config::summary(*shipped.config, label_file_map), "0 zones, 0 masks");

    std::ifstream in(path);
    std::string uncommented;
    // `rfind` with position 0 matches at the line's start alone. "#   track:" becomes "  track:",
    // keeping the indent YAML needs, while "## " has '#' as its second character, does not match
    // and stays a YAML comment. `getline` drops the line break, so it is added back.
    for (std::string line; std::getline(in, line);)
        uncommented += (line.rfind("# ", 0) == 0 ? line.substr(2) : line) + "\n";
    const config::ParseResult result = parse(uncommented);
    // The text is printed too, because the position in the message refers to the uncommented copy
    // and not to the file on disk.
    ASSERT_TRUE(result.config) << result.error << "\n" << uncommented;
    EXPECT_EQ(config::summary(*result.config, label_file_map), "1 zone, 1 mask, filters for person");
    // By default every label is tracked, so this proves that the example's `track` list took
    // effect.
    EXPECT_FALSE(result.config->labels[kDog].tracked);
}

}  // namespace
