// The processor's half-precision conversion (F16C, or NEON on 64-bit ARM) against the scalar
// path over every one of the 65,536 patterns, bit for bit, NaN payloads included: in pattern
// order, and shuffled so that infinities and NaNs share blocks with ordinary values.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/float16.h"
#include "tests/postproc/float16_patterns.h"

#ifdef VISICAM_POSTPROC_F16_HARDWARE
namespace {

constexpr uint32_t kUnwritten = 0xDEADBEEFu;

// Converts halves[offset, size - offset) both ways and compares every element, including
// the untouched ones at either end.
void expect_same_as_scalar(const std::vector<uint16_t>& halves, std::size_t offset) {
    const std::size_t n = halves.size() - 2 * offset;
    std::vector<float> want(halves.size(), std::bit_cast<float>(kUnwritten));
    std::vector<float> got(halves.size(), std::bit_cast<float>(kUnwritten));
    kernels::portable::float16_to_float32_block(halves.data() + offset, want.data() + offset, n);
    kernels::hardware::float16_to_float32_block(halves.data() + offset, got.data() + offset, n);
    for (std::size_t k = 0; k < halves.size(); ++k) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(want[k]))
            << std::hex << "half 0x" << halves[k] << " at " << std::dec << k << ", offset " << offset;
    }
}

class Float16Hardware : public testing::Test {
protected:
    void SetUp() override {
        if (!kernels::hardware::float16_conversion_available()) {
            GTEST_SKIP() << "this processor has no half-precision conversion instructions";
        }
    }
};

TEST_F(Float16Hardware, EveryPatternMatchesTheScalarPath) {
    const std::vector<uint16_t> all = every_half_pattern();
    // Offsets 1 and 3 start off the vector alignment and leave a scalar tail of 6 and 2.
    for (const std::size_t offset : {0u, 1u, 3u}) expect_same_as_scalar(all, offset);
}

TEST_F(Float16Hardware, EveryPatternMatchesTheScalarPathWhenShuffled) {
    std::vector<uint16_t> all = every_half_pattern();
    std::shuffle(all.begin(), all.end(), std::mt19937(20240611u));
    expect_same_as_scalar(all, 0);
}

TEST_F(Float16Hardware, SignallingNanAmongOrdinaryValuesStaysSignalling) {
    // One block of eight: seven ones and a signalling NaN with payload 1.
    const uint16_t block[8] = {0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x7C01};
    float out[8];
    kernels::hardware::float16_to_float32_block(block, out, 8);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(out[7]), 0x7F802000u);
}

}  // namespace
#endif
