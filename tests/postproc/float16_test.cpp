// Half-precision conversion over every bit pattern, against a computation from the format's
// definition: (-1)^s x 2^(e-15) x 1.f for normals, 2^-14 x 0.f for subnormals.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "postproc/float16.h"
#include "tests/postproc/float16_patterns.h"
#include "postproc/reference_postproc.h"

namespace {

uint32_t expected_bits(uint16_t h) {
    const int sign = h >> 15;
    const int exponent = (h >> 10) & 0x1F;
    const int fraction = h & 0x3FF;
    if (exponent == 0x1F) {
        if (fraction == 0) return sign ? 0xFF800000u : 0x7F800000u;
        // NaN: the payload moves up to the top of the single-precision fraction unchanged.
        return (uint32_t(sign) << 31) | 0x7F800000u | (uint32_t(fraction) << 13);
    }
    const double magnitude =
        exponent == 0 ? std::ldexp(double(fraction), -24) : std::ldexp(double(1024 + fraction), exponent - 25);
    return std::bit_cast<uint32_t>(static_cast<float>(sign ? -magnitude : magnitude));
}

using block_converter = void (*)(const uint16_t*, float*, std::size_t);

struct converter_case {
    const char* name;
    block_converter convert;
};

class Float16Block : public testing::TestWithParam<converter_case> {};

TEST_P(Float16Block, EveryPatternMatchesTheDefinitionBitForBit) {
    const std::vector<uint16_t> all = every_half_pattern();
    // Start one element in and stop one short so that unaligned starts and the scalar tail
    // are exercised as well as full vectors.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
        std::vector<float> out(all.size(), std::bit_cast<float>(0xDEADBEEFu));
        GetParam().convert(all.data() + offset, out.data() + offset, all.size() - 2 * offset);
        for (std::size_t h = offset; h < all.size() - offset; ++h) {
            ASSERT_EQ(std::bit_cast<uint32_t>(out[h]), expected_bits(static_cast<uint16_t>(h)))
                << std::hex << "half 0x" << h;
        }
    }
}

void scalar_block(const uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = float16_to_float32(src[i]);
}
void reference_block(const uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = reference::float16_to_float32(src[i]);
}

INSTANTIATE_TEST_SUITE_P(Converters, Float16Block,
                         testing::Values(converter_case{"scalar", scalar_block},
                                         converter_case{"reference", reference_block},
                                         converter_case{"block", float16_to_float32_block},
                                         converter_case{"portable", kernels::portable::float16_to_float32_block}
#ifdef VISICAM_POSTPROC_VECTOR
                                         ,
                                         converter_case{"vectorised", kernels::vectorised::float16_to_float32_block}
#endif
                                         ),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Float16, LandmarkValues) {
    EXPECT_EQ(float16_to_float32(0x3C00), 1.0f);
    EXPECT_EQ(float16_to_float32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(std::bit_cast<uint32_t>(float16_to_float32(0x8000)), 0x80000000u);
    EXPECT_EQ(float16_to_float32(0xFC00), -INFINITY);
    // A signalling NaN stays signalling: the quiet bit (bit 22) is not forced.
    EXPECT_EQ(std::bit_cast<uint32_t>(float16_to_float32(0x7C01)), 0x7F802000u);
}

}  // namespace
