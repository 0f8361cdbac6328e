// The object filters on frames with known detections: labels, scores, areas, ratios and masks,
// and the decode threshold the configuration asks for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/zones/parsed_config.h"
#include "zones/filters.h"

namespace {

using namespace zones_test;

// A box by its bottom centre and size, the way the filters place it.
detection standing(int label, float prob, double foot_x, double foot_y, double w, double h) {
    // Box is centred, so the centre y is the foot less half the height: foot 300 and height 100
    // give y 250, with the bottom edge back at 300.
    return {Box{static_cast<float>(foot_x), static_cast<float>(foot_y - h / 2), static_cast<float>(w),
                static_cast<float>(h)},
            label, prob};
}

struct FilterCase {
    const char* name;
    // YAML text of the camera file; an empty string tests the defaults.
    const char* config;
    detection d;
    bool kept;
};

class Filter : public testing::TestWithParam<FilterCase> {};

TEST_P(Filter, KeepsOrDrops) {
    const auto config = parsed(GetParam().config);
    // A failed parse yields a null configuration. parsed() has already recorded the parser's
    // message, and the ASSERT ends this case before the pointer is dereferenced.
    ASSERT_TRUE(config);
    EXPECT_EQ(zones::kept(*config, GetParam().d), GetParam().kept);
}

// Only person has a filter here, though car is tracked too. Ratio is width over height: 40 x 201
// gives 0.199 and falls below 0.2, while 200 x 39 gives 5.13 and exceeds 5.
const char* const kPersonFilter =
    "objects:\n  track: [person, car]\n  filters:\n    person: {min_score: 0.6, min_area: 1500, max_area: 100000, "
    "min_ratio: 0.2, max_ratio: 5}\n";
const char* const kTopMask = "masks:\n  - [[0, 0], [200, 0], [200, 80], [0, 80]]\n";

// The cases sit just beside and exactly on the bounds, which count as kept: 30 x 49 is 1470 and
// drops, 30 x 50 is 1500 and stays, 250 x 401 is 100250 and drops. A score of 0.7f is slightly
// under 0.7 in double, so GlobalScoreMet also needs the comparison made at float precision. In the
// concave mask the notch edge at x 100 lies at y 361.25, so a foot at 300 is masked there, while
// at x 320 the mask ends at y 100 and the same foot is free.
INSTANTIATE_TEST_SUITE_P(
    Detections, Filter,
    testing::Values(
        FilterCase{"DefaultsKeepADecodedBox", "", standing(kDog, 0.51f, 100, 100, 40, 40), true},
        FilterCase{"DefaultsKeepABoxLargerThanTheFrame", "", standing(kDog, 0.9f, 320, 640, 640, 640), true},
        FilterCase{"DefaultsKeepAFlatBox", "", standing(kDog, 0.9f, 320, 240, 40, 0), true},
        FilterCase{"UntrackedLabel", kPersonFilter, standing(kDog, 0.9f, 100, 100, 40, 40), false},
        FilterCase{"TrackedLabelWithoutFilter", kPersonFilter, standing(kCar, 0.51f, 100, 100, 4, 400), true},
        FilterCase{"ScoreBelowTheLabels", kPersonFilter, standing(kPerson, 0.59f, 100, 300, 50, 100), false},
        FilterCase{"ScoreAtTheLabels", kPersonFilter, standing(kPerson, 0.6f, 100, 300, 50, 100), true},
        FilterCase{"AreaBelow", kPersonFilter, standing(kPerson, 0.9f, 100, 300, 30, 49), false},
        FilterCase{"AreaAtTheLowerBound", kPersonFilter, standing(kPerson, 0.9f, 100, 300, 30, 50), true},
        FilterCase{"AreaAbove", kPersonFilter, standing(kPerson, 0.9f, 320, 470, 250, 401), false},
        FilterCase{"RatioBelow", kPersonFilter, standing(kPerson, 0.9f, 100, 400, 40, 201), false},
        FilterCase{"RatioAbove", kPersonFilter, standing(kPerson, 0.9f, 100, 400, 200, 39), false},
        FilterCase{"RatioAtTheUpperBound", kPersonFilter, standing(kPerson, 0.9f, 100, 400, 200, 40), true},
        FilterCase{"FlatBoxAgainstARatio", "objects:\n  filters:\n    person: {max_ratio: 5}\n",
                   standing(kPerson, 0.9f, 100, 400, 40, 0), false},
        FilterCase{"GlobalScoreAboveTheDecode", "detect: {min_score: 0.7}\n", standing(kDog, 0.69f, 1, 1, 4, 4), false},
        FilterCase{"GlobalScoreMet", "detect: {min_score: 0.7}\n", standing(kDog, 0.7f, 1, 1, 4, 4), true},
        FilterCase{"FootInTheMask", kTopMask, standing(kCar, 0.9f, 100, 79, 40, 40), false},
        FilterCase{"FootBelowTheMask", kTopMask, standing(kCar, 0.9f, 100, 81, 40, 40), true},
        FilterCase{"BoxOverTheMaskButFootOutside", kTopMask, standing(kCar, 0.9f, 100, 200, 100, 200), true},
        FilterCase{"FootInTheConcaveNotch", "masks:\n  - [[0, 0], [640, 0], [640, 480], [320, 100], [0, 480]]\n",
                   standing(kCar, 0.9f, 320, 300, 40, 40), true},
        FilterCase{"FootInTheConcaveMask", "masks:\n  - [[0, 0], [640, 0], [640, 480], [320, 100], [0, 480]]\n",
                   standing(kCar, 0.9f, 100, 300, 40, 40), false}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(Filters, MarkDroppedEntriesLikeSuppressionAndLeaveTheRest) {
    // The two texts join into one file because each holds a different top-level key, objects and
    // masks.
    const auto config = parsed(std::string(kPersonFilter) + kTopMask);
    std::vector<detection> frame = {
        standing(kPerson, 0.9f, 300, 300, 50, 100),  // kept
        standing(kDog, 0.9f, 300, 300, 50, 100),     // not tracked
        standing(kCar, 0.9f, 100, 50, 40, 40),       // in the mask
        standing(kCar, 0.0f, 300, 300, 40, 40),      // suppressed already
        standing(kCar, 0.8f, 400, 300, 40, 40),      // kept
    };
    // Copied first, because apply_filters edits the frame in place.
    const std::vector<detection> before = frame;
    zones::apply_filters(*config, frame);
    const std::vector<float> probs = {frame[0].prob, frame[1].prob, frame[2].prob, frame[3].prob, frame[4].prob};
    // A dropped detection gets score 0 and keeps its place, so indexes into the frame stay valid.
    // The entry that came in at 0 stays 0, and the kept scores must be unchanged to the last bit.
    EXPECT_EQ(probs, (std::vector<float>{0.9f, 0, 0, 0, 0.8f}));
    // Dropping may touch the score alone: the class and the box position must survive, even for
    // entries that were dropped.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        EXPECT_EQ(frame[i].c, before[i].c);
        EXPECT_EQ(frame[i].bbox.y, before[i].bbox.y);
    }
}

struct ThresholdCase {
    const char* name;
    const char* config;
    float threshold;
};

class Threshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, IsTheDecodesUnlessATrackedLabelWantsLower) {
    const auto config = parsed(GetParam().config);
    ASSERT_TRUE(config);
    // Exact equality on floats works because the expected value is the same decimal rounded to
    // float, such as 0.3f for a configured 0.3.
    EXPECT_EQ(zones::decode_threshold(*config), GetParam().threshold);
}

// The threshold starts at 0.5 and can only go down, since a box the decode discards cannot be
// brought back, while a higher score can still be applied by the filters. In the last case the
// global 0.3 would lower it, but the only tracked label is dog, whose own 0.6 replaces the global
// score, so nothing needs less than 0.5.
INSTANTIATE_TEST_SUITE_P(
    Configs, Threshold,
    testing::Values(ThresholdCase{"Defaults", "", 0.5f},
                    ThresholdCase{"HigherScoresAreFilters", "detect: {min_score: 0.8}\n", 0.5f},
                    ThresholdCase{"LowerGlobalScore", "detect: {min_score: 0.3}\n", 0.3f},
                    ThresholdCase{"LowerLabelScore", "objects:\n  filters:\n    dog: {min_score: 0.2}\n", 0.2f},
                    ThresholdCase{"UntrackedLabelsDoNotLowerIt",
                                  "detect: {min_score: 0.3}\nobjects:\n  track: [dog]\n  filters:\n    dog: "
                                  "{min_score: 0.6}\n",
                                  0.5f}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

}  // namespace
