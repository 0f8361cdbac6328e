// Output collection and decoding: thresholds, class choice, suppression as seen in det and in
// the log, and where each network output lands.

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/dfl_proc_yolov6.h"
#include "postproc/output_decode.h"
#include "postproc/reference_postproc.h"
#include "postproc/synthetic_frames.h"
#include "tests/postproc/log_capture.h"
#include "tests/postproc/published.h"

namespace {

using Decoder = void (*)(const float*);

// An all-zero candidate table with the anchors a test cares about.
class table {
public:
    // Zero scores keep every anchor a test leaves alone below the threshold, so only the anchors
    // it sets can become detections.
    table() : values_(yolo::kTableFloats, 0.0f) {}
    table& box(int anchor, Box b) {
        at(0, anchor) = b.x;
        at(1, anchor) = b.y;
        at(2, anchor) = b.w;
        at(3, anchor) = b.h;
        return *this;
    }
    // Rows 0 to 3 hold the box and the class scores follow, one row per class: class 3 at anchor
    // 10 is element 7 * 8400 + 10 = 58810. Returning the table lets several scores be chained onto
    // one anchor.
    table& score(int anchor, int cls, float v) {
        at(4 + cls, anchor) = v;
        return *this;
    }
    const float* data() const { return values_.data(); }

private:
    float& at(int row, int anchor) { return values_[static_cast<std::size_t>(row) * yolo::kAnchors + anchor]; }
    std::vector<float> values_;
};

// The parameter is the decoder under test, so each body below runs once for the optimised decoder
// and once for the reference, with the same expectations.
class Decode : public testing::TestWithParam<Decoder> {
protected:
    // Being a fixture member, it exists before the test body calls the decoder and lasts until the
    // test ends.
    log_capture log_;
};

// The threshold comparison is strict: a score of exactly 0.5 gives no entry, and anchor 20 alone
// is published.
TEST_P(Decode, HalfIsRejectedAndTheNextFloatAboveIsKept) {
    table t;
    t.box(10, {1, 2, 3, 4}).score(10, 3, 0.5f);
    t.box(20, {5, 6, 7, 8}).score(20, 4, 0.5000001f);
    GetParam()(t.data());
    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].c, 4);
    EXPECT_EQ(d[0].prob, 0.5000001f);
    EXPECT_EQ(d[0].bbox.x, 5.0f);
    EXPECT_EQ(d[0].bbox.h, 8.0f);
}

// Anchor 30 has 0.9 in classes 2 and 7 and must report 2. Anchor 8399, the last one, has NaN in
// class 0: a running maximum that simply started from the first score would stay there, because no
// number compares greater than NaN. The decoder must still reach 0.7 in class 5 and not be drawn
// to the NaN in class 6.
TEST_P(Decode, TiesGoToTheLowerClassAndNanNeverWins) {
    table t;
    t.box(30, {100, 100, 10, 10}).score(30, 7, 0.9f).score(30, 2, 0.9f);
    t.box(8399, {300, 300, 10, 10}).score(8399, 0, NAN).score(8399, 5, 0.7f).score(8399, 6, NAN);
    GetParam()(t.data());
    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].c, 2);
    EXPECT_EQ(d[1].c, 5);
    EXPECT_EQ(d[1].prob, 0.7f);
}

TEST_P(Decode, SuppressedEntriesStayInDetAndTheLogSkipsThem) {
    table t;
    t.box(0, {100.5f, 100.9f, 50, 50}).score(0, 0, 0.6f);
    t.box(1, {100.5f, 100.9f, 50, 50}).score(1, 0, 0.9f);
    t.box(6400, {300.9f, -0.7f, -3.9f, 30}).score(6400, 1, 0.8765f);
    GetParam()(t.data());
    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].prob, 0.0f);
    EXPECT_EQ(d[1].prob, 0.9f);
    EXPECT_EQ(d[2].prob, 0.8765f);
    EXPECT_EQ(log_.take(),
              "[info]  Bounding Box Number : 2\n"
              "[info]  Bounding Box        : (X, Y, W, H) = (100, 100, 50, 50)\n"
              "[info]  Detected Class      : person (Class 0)\n"
              "[info]  Probability         : 90 %\n"
              "[info]  Bounding Box Number : 3\n"
              "[info]  Bounding Box        : (X, Y, W, H) = (300, 0, -3, 30)\n"
              "[info]  Detected Class      : bicycle (Class 1)\n"
              "[info]  Probability         : 87.7 %\n"
              "[info]  Bounding Box Count  : 2\n");
}

TEST_P(Decode, NoCandidateLogsOnlyTheCountAndEmptiesDet) {
    // Decoding a busy table first leaves an entry in det, so the empty result below proves that
    // the second call replaced it.
    table busy;
    busy.box(5, {10, 10, 10, 10}).score(5, 9, 0.75f);
    GetParam()(busy.data());
    ASSERT_EQ(published().size(), 1u);
    // Drops the busy frame's lines so that the final comparison sees the quiet frame alone.
    log_.take();
    table quiet;
    quiet.score(5, 9, 0.25f);
    GetParam()(quiet.data());
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(log_.take(), "[info]  Bounding Box Count  : 0\n");
}

// Converting NaN or an out-of-range float to int is undefined in C++, so the decoder must handle
// these values before the cast: NaN prints as 0, and 3e9, -3e9 and infinity print as the nearest
// int limit.
TEST_P(Decode, BoxesBeyondTheIntRangeAndNanLogWithoutFault) {
    table t;
    t.box(7, {NAN, 3e9f, -3e9f, INFINITY}).score(7, 79, 1.0f);
    GetParam()(t.data());
    EXPECT_EQ(log_.take(),
              "[info]  Bounding Box Number : 1\n"
              "[info]  Bounding Box        : (X, Y, W, H) = (0, 2147483647, -2147483648, 2147483647)\n"
              "[info]  Detected Class      : toothbrush (Class 79)\n"
              "[info]  Probability         : 100 %\n"
              "[info]  Bounding Box Count  : 1\n");
}

// Every reachable percentage prints as its one-decimal value: 50.1 .. 100.
TEST_P(Decode, ProbabilitiesPrintWithOneDecimal) {
    table t;
    for (int k = 501; k <= 1000; ++k) {
        const int anchor = k - 501;  // 20-pixel boxes 40 pixels apart never overlap
        // Sixteen boxes fill a row, so anchor 17 is centred at (60, 60). All share class 0, and
        // any overlap could suppress one and remove its line from the log.
        t.box(anchor, {static_cast<float>(anchor % 16) * 40 + 20, static_cast<float>(anchor / 16) * 40 + 20, 20, 20})
            .score(anchor, 0, static_cast<float>(k) / 1000.0f);
    }
    GetParam()(t.data());
    std::istringstream lines(log_.take());
    const std::string prefix = "[info]  Probability         : ";
    int k = 501;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        // The expected text is built from integers to avoid float rounding: 501 gives 50.1, while
        // 510 gives 51 with no decimal and 1000 gives 100.
        const std::string decimal = std::to_string(k / 10) + (k % 10 ? "." + std::to_string(k % 10) : "");
        EXPECT_EQ(line, prefix + decimal + " %");
        ++k;
    }
    // Proves that all 500 lines were seen; without it, a log with no probability lines would pass
    // the loop unchecked.
    EXPECT_EQ(k, 1001);
}

INSTANTIATE_TEST_SUITE_P(Decoders, Decode, testing::Values(&R_Post_Proc, &reference::R_Post_Proc),
                         [](const auto& info) { return info.index == 0 ? "optimised" : "reference"; });

// The settings a camera's configuration gives the decode: another threshold, and a filter that
// acts before the log and det.
TEST(DecodeSettings, ALowerThresholdKeepsTheScoresAboveIt) {
    log_capture log;
    table t;
    t.box(10, {20, 20, 10, 10}).score(10, 3, 0.3f);
    t.box(20, {60, 60, 10, 10}).score(20, 4, 0.45f);
    t.box(30, {100, 100, 10, 10}).score(30, 5, 0.6f);
    // Anchor 10 scores exactly the lowered threshold and is still rejected, so the strict
    // comparison holds for a configured value too.
    R_Post_Proc_with(t.data(), {0.3f, {}});
    std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].prob, 0.45f);
    EXPECT_EQ(d[1].prob, 0.6f);
    // Default settings on the same table leave only 0.6, which also shows that the lowered
    // threshold does not carry over from the previous call.
    R_Post_Proc_with(t.data(), {});
    d = published();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].c, 5);
}

TEST(DecodeSettings, FilteredEntriesAreNeitherLoggedNorLive) {
    log_capture log;
    table t;
    t.box(10, {20, 20, 10, 10}).score(10, 3, 0.9f);
    t.box(20, {60, 60, 10, 10}).score(20, 4, 0.8f);
    // The filter gets a span, so it can change entries but not remove them. It marks a rejected
    // one with prob 0, as suppression does; the entry keeps its place in det and the survivor is
    // still logged as number 2.
    R_Post_Proc_with(t.data(), {kDecodeThreshold, [](std::span<detection> list) {
                                    for (detection& d : list)
                                        if (d.c == 3) d.prob = 0;
                                }});
    const std::vector<detection> d = published();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].prob, 0.0f);
    EXPECT_EQ(d[1].prob, 0.8f);
    EXPECT_EQ(log.take(),
              "[info]  Bounding Box Number : 2\n"
              "[info]  Bounding Box        : (X, Y, W, H) = (60, 60, 10, 10)\n"
              "[info]  Detected Class      : airplane (Class 4)\n"
              "[info]  Probability         : 80 %\n"
              "[info]  Bounding Box Count  : 1\n");
}

// --- output collection -------------------------------------------------------------------

struct buffer_set {
    // A distance buffer holds 4 values per cell and a class buffer 80: the 80 by 80 grid has 6400
    // cells, hence 25600 and 512000. The six sizes all differ, which is what lets an output be
    // routed by its size alone. The fill of -1 never occurs in a source output, so an untouched
    // buffer is recognisable.
    std::vector<float> dfl80 = std::vector<float>(25600, -1.0f), dfl40 = std::vector<float>(6400, -1.0f),
                       dfl20 = std::vector<float>(1600, -1.0f), class80 = std::vector<float>(512000, -1.0f),
                       class40 = std::vector<float>(128000, -1.0f), class20 = std::vector<float>(32000, -1.0f);
    // The pointers are borrowed from the vectors, so the set must outlive their use and must not
    // be resized.
    output_targets targets() {
        return {dfl80.data(), dfl40.data(), dfl20.data(), class80.data(), class40.data(), class20.data()};
    }
};

// Output k holds values 100 * k + j % 1000 (exact in half precision) in its element type.
struct source_output {
    int type;
    std::size_t count;
    std::vector<uint16_t> halves;
    std::vector<float> floats;
    // Both representations are filled whatever the type, so one object can describe a half, a
    // float or an unsupported output. The largest value used is 8 * 100 + 999 = 1799, below the
    // 2048 up to which half precision holds every integer.
    explicit source_output(int t, std::size_t n, int k) : type(t), count(n) {
        for (std::size_t j = 0; j < n; ++j) {
            const float v = static_cast<float>(k * 100 + static_cast<int>(j % 1000));
            halves.push_back(synthetic::float32_to_float16(v));
            floats.push_back(v);
        }
    }
    float expected(std::size_t j) const { return type == kOutputFloat16 ? float16_to_float32(halves[j]) : floats[j]; }
    // The result points into this object's vectors, so the source must stay alive while the model
    // uses it.
    synthetic::fake_model::output as_output() const {
        // The cast gives the conditional a common type, since pointers to uint16_t and to float
        // have none.
        return {type, type == kOutputFloat16 ? static_cast<const void*>(halves.data()) : floats.data(),
                static_cast<long long>(count)};
    }
};

using Collector = int (*)(synthetic::fake_model&, const output_targets&);
// These wrappers give each collector the same function pointer type, so one parameterised suite
// can run them all.
int collect_optimised(synthetic::fake_model& m, const output_targets& t) {
    return collect_outputs(m, t);
}
int collect_reference(synthetic::fake_model& m, const output_targets& t) {
    return reference::get_result(m, t);
}

// The class buffers stand for the rows of the table: they are placed there first (what the rows
// held before) and read back after, so every expectation on them holds for the table's rows.
int collect_into_table(synthetic::fake_model& m, const output_targets& t) {
    std::vector<float> table(yolo::kTableFloats, std::numeric_limits<float>::quiet_NaN());
    // Seeds the table's class rows with the buffers' present contents, so a row that the
    // collection leaves alone reads back as it was.
    DFL().DFL_Proc(t.dfl80, t.dfl40, t.dfl20, t.class80, t.class40, t.class20, table.data());
    const int status = collect_outputs_into_table(m, t, table.data());
    const std::pair<float*, const yolo::Scale*> planes[] = {
        {t.class80, &yolo::kScale80}, {t.class40, &yolo::kScale40}, {t.class20, &yolo::kScale20}};
    // The copy back also runs when the collection failed, so the error tests can inspect what had
    // been written up to then.
    for (const auto& [buffer, scale] : planes) {
        const auto cells = static_cast<std::size_t>(scale->cells());
        for (std::size_t c = 0; c < yolo::kClasses; ++c) {
            // Class rows start after the box rows, and a scale fills only its own stretch of
            // anchors in each, so every class needs a separate copy of that scale's cells.
            const float* row = table.data() + (yolo::kBoxValues + c) * yolo::kAnchors + scale->first_anchor;
            std::copy_n(row, cells, buffer + c * cells);
        }
    }
    return status;
}

std::string collector_name(const testing::TestParamInfo<Collector>& info) {
    // Indexed by parameter position, so the order must match the Values list in the instantiation
    // below.
    constexpr const char* kNames[] = {"optimised", "into_table", "reference"};
    return kNames[info.index];
}

class Collect : public testing::TestWithParam<Collector> {};

TEST_P(Collect, OutputsInAnyOrderLandByTheirSize) {
    // Scrambled order, both element types, and two sizes the network never produces.
    const std::vector<source_output> sources = {
        source_output(kOutputFloat16, 32000, 1), source_output(kOutputFloat32, 6400, 2),
        source_output(kOutputFloat16, 100, 3),   source_output(kOutputFloat16, 512000, 4),
        source_output(kOutputFloat32, 1600, 5),  source_output(kOutputFloat16, 25600, 6),
        source_output(kOutputFloat32, 8400, 7),  source_output(kOutputFloat32, 128000, 8)};
    synthetic::fake_model model;
    for (const auto& s : sources) model.outputs.push_back(s.as_output());
    buffer_set buffers;
    ASSERT_EQ(GetParam()(model, buffers.targets()), 0);
    // Each pair names a buffer and the index of the source that must land in it. Sources 2 and 6,
    // with 100 and 8400 elements, are missing because they fit no buffer and must be skipped
    // without an error.
    const std::pair<const std::vector<float>*, std::size_t> landing[] = {{&buffers.class20, 0}, {&buffers.dfl40, 1},
                                                                         {&buffers.class80, 3}, {&buffers.dfl20, 4},
                                                                         {&buffers.dfl80, 5},   {&buffers.class40, 7}};
    for (const auto& [buffer, k] : landing) {
        ASSERT_EQ(buffer->size(), sources[k].count);
        for (std::size_t j = 0; j < buffer->size(); ++j)
            ASSERT_EQ((*buffer)[j], sources[k].expected(j)) << k << " " << j;
    }
}

TEST_P(Collect, LaterOutputOfTheSameSizeOverwrites) {
    const source_output first(kOutputFloat16, 1600, 1), second(kOutputFloat32, 1600, 2);
    synthetic::fake_model model;
    model.outputs = {first.as_output(), second.as_output()};
    buffer_set buffers;
    ASSERT_EQ(GetParam()(model, buffers.targets()), 0);
    // The second output replaces every element and arrives as float32, so it must match without
    // any conversion.
    EXPECT_EQ(buffers.dfl20, second.floats);
}

TEST_P(Collect, NonFloatOutputStopsWithAnErrorAndLeavesLaterOutputsUnfetched) {
    for (const int bad_type : {2, 3}) {
        // The unsupported output sits between two good ones to show what happens on either side of
        // it.
        const source_output before(kOutputFloat16, 1600, 1), bad(bad_type, 6400, 2), after(kOutputFloat32, 25600, 3);
        synthetic::fake_model model;
        model.outputs = {before.as_output(), {bad_type, bad.floats.data(), 6400}, after.as_output()};
        buffer_set buffers;
        testing::internal::CaptureStderr();
        EXPECT_EQ(GetParam()(model, buffers.targets()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] Output data type : not floating point.\n");
        // Work done before the error is kept: the first output stays in place, while the bad one
        // and the one after it leave their buffers at -1.
        EXPECT_EQ(buffers.dfl20[1599], before.expected(1599));
        EXPECT_EQ(buffers.dfl40, std::vector<float>(6400, -1.0f));
        EXPECT_EQ(buffers.dfl80, std::vector<float>(25600, -1.0f));
    }
}

TEST_P(Collect, NoOutputsOrNoDataFetchesNothing) {
    synthetic::fake_model model;
    buffer_set buffers;
    EXPECT_EQ(GetParam()(model, buffers.targets()), 0);
    // A null data pointer with a valid size and type counts as nothing to fetch: the status stays
    // 0 and the matching buffer is not touched.
    model.outputs = {{kOutputFloat16, nullptr, 1600}};
    EXPECT_EQ(GetParam()(model, buffers.targets()), 0);
    EXPECT_EQ(buffers.dfl20, std::vector<float>(1600, -1.0f));
}

INSTANTIATE_TEST_SUITE_P(Collectors, Collect,
                         testing::Values(&collect_optimised, &collect_into_table, &collect_reference), collector_name);

TEST(Labels, EightyCocoNamesInClassOrder) {
    // The index is the class id that the decoder logs, so a missing or shifted name would mislabel
    // detections.
    ASSERT_EQ(label_file_map.size(), 80u);
    EXPECT_EQ(label_file_map[0], "person");
    EXPECT_EQ(label_file_map[9], "traffic light");
    EXPECT_EQ(label_file_map[62], "tv");
    EXPECT_EQ(label_file_map[79], "toothbrush");
}

}  // namespace
