// Load then Pre on the simulated board, checked against the reference conversion.
#include <gmock/gmock.h>

#include <cstring>

#include "apps/PreRuntimeHalvar.h"
#include "platform/mmngr/mmngr.h"
#include "tests/preruntime/preproc_param.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace preruntime_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A contiguous buffer holding the known frame.
class PreRunTest : public BundleTest {
protected:
    // The base SetUp() runs first because this override replaces it. frame_ is a member and
    // already built by then, so the buffer gets the same bytes the tests later hand to
    // reference_tensor().
    void SetUp() override {
        BundleTest::SetUp();
        buffer_.fill(frame_);
    }
    const std::vector<uint8_t> frame_ = known_frame();
    FrameBuffer buffer_;
};

// The runtime gets the frame by physical address while the reference is computed from the host
// copy, so equality covers placement, address windows and conversion together.
TEST_F(PreRunTest, FrameAtPhysicalAddressGivesReferenceTensor) {
    FrameBuffer& buffer = buffer_;
    const auto& frame = frame_;
    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_, 0xFFFFFFFFul), 0);

    auto param = param_for(buffer.phys);
    void* out = nullptr;
    unsigned int out_size = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(runtime.Pre(&param, &out, &out_size), 0);
    const std::string timing = testing::internal::GetCapturedStdout();

    // Must hold before the loop below, which reads expected.size() floats from out and would run
    // past a shorter output.
    ASSERT_EQ(out_size, kOutputBytes);
    const auto expected = reference_tensor(frame.data());
    const auto* actual = static_cast<const float*>(out);
    size_t mismatches = 0;
    // Values are compared exactly, with no tolerance; counting first gives one failure line
    // instead of one per element.
    for (size_t i = 0; i < expected.size(); ++i) mismatches += actual[i] != expected[i];
    EXPECT_EQ(mismatches, 0u);
    // MatchesRegex has to match the whole text, so an extra line or a swapped order of the two
    // timings fails too.
    EXPECT_THAT(timing, MatchesRegex("\\[TIME\\] PreRuntime Tarvo-AI processing time : [0-9]+\\.[0-9][0-9] msec\n"
                                     "\\[TIME\\] GetResult\\(\\) Processing Time : [0-9]+\\.[0-9][0-9] msec\n"));
    EXPECT_EQ(runtime.last_input_address, buffer.phys);
}

// The order is first, second, first, second: the last two runs return to a buffer used before, so
// a tensor or window left over from the run in between shows as a mismatch.
TEST_F(PreRunTest, EachFrameIsConvertedAnewAndTwoBuffersAlternate) {
    FrameBuffer& first = buffer_;
    FrameBuffer second;
    const auto& frame = frame_;
    std::vector<uint8_t> grey(kFrameBytes);
    // Writes two bytes per step, so kFrameBytes has to be even or the last grey[i + 1] would pass
    // the end.
    for (size_t i = 0; i < grey.size(); i += 2) grey[i] = 0x72, grey[i + 1] = 0x80;
    second.fill(grey);
    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_ + "/", 0xFFFFFFFFul), 0);  // one trailing "/" loads the same

    testing::internal::CaptureStdout();
    for (int round = 0; round < 2; ++round) {
        for (FrameBuffer* buffer : {&first, &second}) {
            auto param = param_for(buffer->phys);
            void* out = nullptr;
            unsigned int out_size = 0;
            ASSERT_EQ(runtime.Pre(&param, &out, &out_size), 0);
            const auto expected = reference_tensor(buffer == &first ? frame.data() : grey.data());
            ASSERT_EQ(out_size, kOutputBytes);
            EXPECT_EQ(std::memcmp(out, expected.data(), kOutputBytes), 0) << "round " << round;
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(PreRunTest, ExplicitStartAddressRunsToo) {
    FrameBuffer& buffer = buffer_;
    const auto& frame = frame_;
    // The probe is loaded only to learn where the memory area lies; start is then 64 MiB above its
    // base.
    PreRuntime probe;
    ASSERT_EQ(probe.Load(bundle_, 0xFFFFFFFFul), 0);
    const uint64_t start = probe.memory_area.address + 0x4000000;  // as a daemon might hand out

    PreRuntime runtime;
    ASSERT_EQ(runtime.Load(bundle_, start), 0);
    EXPECT_EQ(runtime.start_address, start);
    EXPECT_EQ(runtime.adrconv_size, probe.memory_area.address + probe.memory_area.size - start);
    auto param = param_for(buffer.phys);
    void* out = nullptr;
    unsigned int out_size = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(runtime.Pre(&param, &out, &out_size), 0);
    testing::internal::GetCapturedStdout();
    const auto expected = reference_tensor(frame.data());
    EXPECT_EQ(std::memcmp(out, expected.data(), kOutputBytes), 0);
}

}  // namespace
}  // namespace preruntime_test
