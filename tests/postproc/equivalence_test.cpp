// The optimised chains against the reference transcription on seeded synthetic frames: collect_outputs,
// DFL::DFL_Proc, R_Post_Proc, and the application's (collect_outputs_into_table,
// DFL::place_boxes, R_Post_Proc). Every buffer, det and the log must be identical to the bit. The
// decoding core alone must give the reference's detections in a list of the caller's, whatever
// that list held before.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/candidates.h"
#include "postproc/decoder.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/output_decode.h"
#include "postproc/reference_postproc.h"
#include "postproc/synthetic_frames.h"
#include "tests/postproc/log_capture.h"
#include "tests/postproc/published.h"

namespace {

// Owns copies of everything a chain produced, because the next chain writes over the shared
// buffers and det. The outputs are ordered as the three distance buffers and then the three class
// buffers, each from the finest grid to the coarsest.
struct decoded {
    std::vector<float> outputs[6];
    std::vector<float> table;
    std::vector<detection> detections;
    std::string log;
};

// Collects into its own vectors, so the reference result does not depend on the application's
// buffers. The detections still go through the shared det and have to be copied out before another
// decoder runs.
decoded run_reference(const synthetic::frame& f, log_capture& log) {
    decoded r;
    const std::size_t sizes[6] = {25600, 6400, 1600, 512000, 128000, 32000};
    for (int k = 0; k < 6; ++k) r.outputs[k].assign(sizes[k], 0.0f);
    r.table.assign(yolo::kTableFloats, 0.0f);
    synthetic::fake_model model = synthetic::fake_model::of(f);
    const output_targets to{r.outputs[0].data(), r.outputs[1].data(), r.outputs[2].data(),
                            r.outputs[3].data(), r.outputs[4].data(), r.outputs[5].data()};
    EXPECT_EQ(reference::get_result(model, to), 0);
    reference::DFL_Proc(to.dfl80, to.dfl40, to.dfl20, to.class80, to.class40, to.class20, r.table.data());
    // Discards whatever was logged so far, so the text kept below comes from the decoding step
    // alone.
    log.take();
    reference::R_Post_Proc(r.table.data());
    r.log = log.take();
    r.detections = published();
    return r;
}

// Runs on the application's global buffers and copies them out at the end, since the next run
// reuses them.
decoded run_optimised(const synthetic::frame& f, log_capture& log) {
    synthetic::fake_model model = synthetic::fake_model::of(f);
    EXPECT_EQ(collect_outputs(model, application_outputs()), 0);
    DFL().DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20,
                   tarvoai_output_buf);
    log.take();
    R_Post_Proc(tarvoai_output_buf);
    decoded r;
    r.log = log.take();
    r.detections = published();
    const float* buffers[6] = {output_dfl80,   output_dfl40,   output_dfl20,
                               output_class80, output_class40, output_class20};
    const std::size_t sizes[6] = {25600, 6400, 1600, 512000, 128000, 32000};
    for (int k = 0; k < 6; ++k) r.outputs[k].assign(buffers[k], buffers[k] + sizes[k]);
    r.table.assign(tarvoai_output_buf, tarvoai_output_buf + yolo::kTableFloats);
    return r;
}

// The application's chain: the class scores go straight into the table. The table's and the
// distance buffers' earlier contents (NaN, standing for a different frame) must all be
// overwritten.
decoded run_application(const synthetic::frame& f, log_capture& log) {
    synthetic::fake_model model = synthetic::fake_model::of(f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN is a strong marker here: an element that a step fails to overwrite would differ in bits
    // from the reference or reach the decoder as a NaN score.
    std::fill_n(tarvoai_output_buf, yolo::kTableFloats, nan);
    std::ranges::fill(output_dfl80, nan);
    std::ranges::fill(output_dfl40, nan);
    std::ranges::fill(output_dfl20, nan);
    // This call fills the class rows and the distance buffers; place_boxes then turns the
    // distances into the four box rows. It has to come second, as the distances are still NaN
    // until the collection has run.
    EXPECT_EQ(collect_outputs_into_table(model, application_outputs(), tarvoai_output_buf), 0);
    DFL().place_boxes(output_dfl80, output_dfl40, output_dfl20, tarvoai_output_buf);
    log.take();
    R_Post_Proc(tarvoai_output_buf);
    decoded r;
    r.log = log.take();
    r.detections = published();
    const float* buffers[3] = {output_dfl80, output_dfl40, output_dfl20};
    const std::size_t sizes[3] = {25600, 6400, 1600};
    // The class scores never pass through buffers of their own here, so entries 3 to 5 stay empty
    // and only the first three can be compared.
    for (int k = 0; k < 3; ++k) r.outputs[k].assign(buffers[k], buffers[k] + sizes[k]);
    r.table.assign(tarvoai_output_buf, tarvoai_output_buf + yolo::kTableFloats);
    return r;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Bytes are compared because the tables contain NaN, which never equals itself, and because -0
    // must not pass for 0. The size test comes first so that memcmp cannot read past the shorter
    // vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_bits(const std::vector<detection>& a, const std::vector<detection>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // The floats are gathered into arrays so that their bits are compared without depending on
        // the layout of the struct, such as padding.
        const float fa[5] = {a[k].bbox.x, a[k].bbox.y, a[k].bbox.w, a[k].bbox.h, a[k].prob};
        const float fb[5] = {b[k].bbox.x, b[k].bbox.y, b[k].bbox.w, b[k].bbox.h, b[k].prob};
        if (std::memcmp(fa, fb, sizeof fa) != 0 || a[k].c != b[k].c) return false;
    }
    return true;
}

// One synthetic frame: the same three values are meant to give the same input to every chain under
// test.
struct frame_case {
    uint32_t seed;
    int objects;
    int boxes_per_object;
};

class Equivalence : public testing::TestWithParam<frame_case> {};

struct chain {
    const char* name;
    decoded (*run)(const synthetic::frame&, log_capture&);
    // Limits the buffer comparison; the table, detections and log are compared for every chain.
    int buffers;  // output buffers it fills
};

TEST_P(Equivalence, OptimisedChainsMatchTheReferenceBitForBit) {
    const frame_case fc = GetParam();
    const synthetic::frame f = synthetic::make_frame({fc.seed, fc.objects, fc.boxes_per_object, true});
    log_capture log;
    // The reference runs once and its result is held by value, so the later chains cannot alter
    // what they are compared with.
    const decoded want = run_reference(f, log);
    const chain chains[] = {{"separate copies", &run_optimised, 6}, {"application", &run_application, 3}};
    for (const chain& c : chains) {
        const decoded got = c.run(f, log);
        for (int k = 0; k < c.buffers; ++k)
            EXPECT_TRUE(same_bits(got.outputs[k], want.outputs[k])) << c.name << ": output buffer " << k;
        EXPECT_TRUE(same_bits(got.table, want.table)) << c.name;
        EXPECT_TRUE(same_bits(got.detections, want.detections)) << c.name;
        EXPECT_EQ(got.log, want.log) << c.name;
    }

    // The frames must exercise what they are meant to: candidates, suppression, odd scores.
    std::size_t suppressed = 0;
    // A suppressed entry stays in the list with prob 0, so counting zeros counts suppressions.
    for (const detection& d : want.detections) suppressed += d.prob == 0 ? 1 : 0;
    EXPECT_GE(want.detections.size(), static_cast<std::size_t>(fc.objects));
    // With a single box per object no overlap is guaranteed, so suppression is demanded only when
    // objects have several boxes.
    if (fc.objects > 0 && fc.boxes_per_object > 1) {
        EXPECT_GT(suppressed, 0u);
    }
    // Confirms that NaN really reaches the table; otherwise the bitwise checks would say nothing
    // about how the chains treat it.
    bool has_nan = false;
    for (const float v : want.table) has_nan = has_nan || std::isnan(v);
    EXPECT_TRUE(has_nan);
}

// Stale entries from an earlier frame, more of them than most frames give, none suppressed.
std::vector<detection> stale_list() {
    // The entries are live and share one box and class, so a leftover would lengthen the result or
    // join in the suppression.
    return std::vector<detection>(3000, detection{{1, 2, 3, 4}, 5, 0.75f});
}

TEST_P(Equivalence, CoreReplacesTheCallersListWithTheReferenceDetections) {
    const frame_case fc = GetParam();
    const synthetic::frame f = synthetic::make_frame({fc.seed, fc.objects, fc.boxes_per_object, true});
    log_capture log;
    const decoded want = run_reference(f, log);
    // Taken after the reference has published and before the core runs, so a later difference
    // could come only from the core.
    const std::vector<detection> published_before = published();

    std::vector<detection> got = stale_list();
    // The reference's table is the input, so a mismatch points to the decoder and not to
    // collection or box assembly.
    detection_decoder().decode(want.table.data(), got);
    EXPECT_TRUE(same_bits(got, want.detections));
    // Nothing but the caller's list: no log line, det as the reference left it.
    EXPECT_EQ(log.take(), "");
    EXPECT_TRUE(same_bits(published(), published_before));
}

// Goes from a crowded frame to a sparse one, then an empty one, then a crowded one. Entries or
// per-class state left from a larger frame would show up in the smaller ones, and one decoder
// object is kept throughout to expose it.
TEST(DecoderCore, OneDecoderAndOneListServeFrameAfterFrame) {
    const frame_case frames[] = {{5, 250, 8}, {2, 3, 1}, {1, 0, 1}, {8, 400, 6}};
    log_capture log;
    detection_decoder decoder;
    std::vector<detection> list = stale_list();
    // Holds the list's address after the first decode; later frames must find it unchanged, even
    // the last and largest.
    const detection* storage = nullptr;
    for (const frame_case& fc : frames) {
        const synthetic::frame f = synthetic::make_frame({fc.seed, fc.objects, fc.boxes_per_object, true});
        const decoded want = run_reference(f, log);
        decoder.decode(want.table.data(), list);
        EXPECT_TRUE(same_bits(list, want.detections)) << "seed " << fc.seed;
        // Room for every anchor from the first frame on, so the list is never moved again.
        if (storage == nullptr) storage = list.data();
        EXPECT_EQ(list.data(), storage) << "seed " << fc.seed;
        EXPECT_GE(list.capacity(), static_cast<std::size_t>(yolo::kAnchors));
    }
}

#ifdef VISICAM_POSTPROC_VECTOR
// Built only where the vector kernels exist. It calls both versions directly, so they are compared
// with each other whichever one the decoder uses.
TEST_P(Equivalence, PortableKernelsMatchTheVectorisedOnes) {
    const frame_case fc = GetParam();
    const synthetic::frame f = synthetic::make_frame({fc.seed, fc.objects, fc.boxes_per_object, true});
    std::vector<float> portable(f.class80.size()), vectorised(f.class80.size());
    // The finest grid's class output is the largest half-precision block of the frame.
    kernels::portable::float16_to_float32_block(f.class80.data(), portable.data(), f.class80.size());
    kernels::vectorised::float16_to_float32_block(f.class80.data(), vectorised.data(), f.class80.size());
    EXPECT_TRUE(same_bits(portable, vectorised));

    log_capture log;
    const decoded ref = run_reference(f, log);
    std::vector<detection> from_portable, from_vectorised;
    kernels::portable::collect_candidates(ref.table.data(), from_portable);
    kernels::vectorised::collect_candidates(ref.table.data(), from_vectorised);
    EXPECT_TRUE(same_bits(from_portable, from_vectorised));
    // Candidates are taken before suppression, yet the counts must agree, because suppression only
    // zeroes entries in the final list.
    ASSERT_EQ(from_portable.size(), ref.detections.size());

    // A lowered threshold (a camera configuration's min_score) takes the same path in both.
    std::vector<detection> low_portable, low_vectorised;
    // The table is the same, so any additional candidates come from the lower threshold alone.
    kernels::portable::collect_candidates(ref.table.data(), low_portable, 0.1f);
    kernels::vectorised::collect_candidates(ref.table.data(), low_vectorised, 0.1f);
    EXPECT_TRUE(same_bits(low_portable, low_vectorised));
    // A score above the default threshold is also above 0.1, so lowering it can add anchors but
    // never lose one.
    EXPECT_GE(low_portable.size(), from_portable.size());
}
#endif

// The first frame has no objects and covers the empty result; the others range from isolated boxes
// to hundreds of groups. The seeds differ, which keeps the generated names unique.
INSTANTIATE_TEST_SUITE_P(SeededFrames, Equivalence,
                         testing::Values(frame_case{1, 0, 1}, frame_case{2, 3, 1}, frame_case{3, 20, 5},
                                         frame_case{4, 40, 9}, frame_case{5, 250, 8}, frame_case{6, 12, 25},
                                         frame_case{7, 60, 3}, frame_case{8, 400, 6}),
                         [](const testing::TestParamInfo<frame_case>& info) {
                             return "seed" + std::to_string(info.param.seed) + "_" +
                                    std::to_string(info.param.objects) + "objects";
                         });

}  // namespace
