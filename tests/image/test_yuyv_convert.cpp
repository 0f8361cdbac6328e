// YUYV to BGRA: every implementation against the per-pixel integer rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/yuyv_convert.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

std::vector<YuyvConverter> vector_paths() {
    std::vector<YuyvConverter> paths;
    for (const YuyvConverter& c : yuyv_converters()) {
        if (c.name != "scalar") paths.push_back(c);
    }
    return paths;
}

std::vector<YuyvConverter> all_paths() {
    return {yuyv_converters().begin(), yuyv_converters().end()};
}

std::string path_name(const ::testing::TestParamInfo<YuyvConverter>& info) {
    return std::string(info.param.name);
}

Pixel pixel_at(const Bytes& bgra, std::size_t index) {
    Pixel p;
    std::memcpy(p.data(), bgra.data() + index * 4, 4);
    return p;
}

// Converts `pixels` pixels of `yuyv` in place, in a buffer with room for the BGRA result.
Bytes convert_in_place(const YuyvConverter& path, const Bytes& yuyv, std::size_t pixels) {
    Bytes buffer(pixels * 4);
    std::memcpy(buffer.data(), yuyv.data(), pixels * 2);
    path.convert(buffer.data(), buffer.data(), pixels);
    return buffer;
}

class FastPath : public ::testing::TestWithParam<YuyvConverter> {};
class AnyPath : public ::testing::TestWithParam<YuyvConverter> {};

// All 2^24 (Y, U, V) triples, one U value per round: 65536 triples as 32768 groups whose two
// pixels carry luma 2k and 2k + 1 with the same chroma. Out of place and in place.
TEST_P(FastPath, EveryYuvTripleMatchesTheScalarRule) {
    const YuyvConverter path = GetParam();
    constexpr std::size_t kPixels = 256 * 256;
    Bytes yuyv(kPixels * 2), expected(kPixels * 4), actual(kPixels * 4), in_place(kPixels * 4);
    for (int u = 0; u < 256; ++u) {
        std::size_t at = 0;
        for (int v = 0; v < 256; ++v) {
            for (int y = 0; y < 256; y += 2) {
                yuyv[at++] = static_cast<std::uint8_t>(y);
                yuyv[at++] = static_cast<std::uint8_t>(u);
                yuyv[at++] = static_cast<std::uint8_t>(y + 1);
                yuyv[at++] = static_cast<std::uint8_t>(v);
            }
        }
        yuyv_to_bgra_scalar(yuyv.data(), expected.data(), kPixels);
        path.convert(yuyv.data(), actual.data(), kPixels);
        std::memcpy(in_place.data(), yuyv.data(), yuyv.size());
        path.convert(in_place.data(), in_place.data(), kPixels);
        for (std::size_t i = 0; i < kPixels; ++i) {
            if (pixel_at(actual, i) != pixel_at(expected, i) || pixel_at(in_place, i) != pixel_at(expected, i)) {
                FAIL() << "Y=" << (i % 256) << " U=" << u << " V=" << (i / 256);
            }
        }
    }
}

struct WorkedGroup {
    std::array<std::uint8_t, 4> yuyv;  // Y0, U, Y1, V
    Pixel first, second;               // B, G, R, A
};

// Values worked out by hand from the rule: 16 and 235 land on 0 and 255 exactly, 255 and 0 reach
// 278 and -19 and are clamped, (81, 90, 240) gives blue -1, green 0, red 255.
const WorkedGroup kWorkedGroups[] = {
    {{16, 128, 16, 128}, {0, 0, 0, 255}, {0, 0, 0, 255}},
    {{235, 128, 235, 128}, {255, 255, 255, 255}, {255, 255, 255, 255}},
    {{255, 128, 255, 128}, {255, 255, 255, 255}, {255, 255, 255, 255}},
    {{0, 128, 0, 128}, {0, 0, 0, 255}, {0, 0, 0, 255}},
    {{81, 90, 81, 240}, {0, 0, 255, 255}, {0, 0, 255, 255}},
    {{16, 128, 235, 128}, {0, 0, 0, 255}, {255, 255, 255, 255}},
};

// Each group repeated over 70 pixels, so the vector blocks and the scalar pairs in front of
// them all see it.
TEST_P(AnyPath, WorkedValues) {
    const YuyvConverter path = GetParam();
    constexpr std::size_t kPixels = 70;
    for (const WorkedGroup& group : kWorkedGroups) {
        Bytes yuyv(kPixels * 2);
        for (std::size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = group.yuyv[i % 4];
        const Bytes bgra = convert_in_place(path, yuyv, kPixels);
        for (std::size_t i = 0; i < kPixels; ++i) {
            EXPECT_EQ(pixel_at(bgra, i), i % 2 == 0 ? group.first : group.second)
                << "group " << int(group.yuyv[0]) << "," << int(group.yuyv[1]) << "," << int(group.yuyv[2]) << ","
                << int(group.yuyv[3]) << " pixel " << i;
        }
    }
}

// Every pixel count from 0 to 100 (odd ones included): the same bytes as the scalar rule in
// place and out of place, and nothing written past the frame.
TEST_P(AnyPath, EveryLengthAndTailMatchesTheScalarRule) {
    const YuyvConverter path = GetParam();
    std::mt19937 random(7);
    constexpr std::size_t kGuard = 64;
    constexpr std::uint8_t kGuardByte = 0xA5;
    for (std::size_t pixels = 0; pixels <= 100; ++pixels) {
        Bytes yuyv(pixels * 2);
        for (auto& b : yuyv) b = static_cast<std::uint8_t>(random());
        Bytes expected(pixels * 4 + kGuard, kGuardByte), actual(pixels * 4 + kGuard, kGuardByte);
        yuyv_to_bgra_scalar(yuyv.data(), expected.data(), pixels);
        path.convert(yuyv.data(), actual.data(), pixels);
        EXPECT_EQ(actual, expected) << pixels << " pixels, out of place";
        for (std::size_t i = pixels * 4; i < actual.size(); ++i) {
            ASSERT_EQ(actual[i], kGuardByte) << pixels << " pixels: byte " << i << " written";
        }
        Bytes in_place(pixels * 4 + kGuard, kGuardByte);
        std::copy(yuyv.begin(), yuyv.end(), in_place.begin());
        path.convert(in_place.data(), in_place.data(), pixels);
        EXPECT_EQ(in_place, expected) << pixels << " pixels, in place";
    }
}

// The unpaired last pixel of an odd-sized frame is its luma with neutral chroma: the same pixel
// as a group (Y, 128, Y, 128), whatever byte follows it.
TEST_P(AnyPath, UnpairedLastPixelIsGreyFromItsLuma) {
    const YuyvConverter path = GetParam();
    for (const int luma : {0, 16, 81, 200, 255}) {
        const Bytes neutral_group = {static_cast<std::uint8_t>(luma), 128, static_cast<std::uint8_t>(luma), 128};
        Bytes grey(8);
        yuyv_to_bgra_scalar(neutral_group.data(), grey.data(), 2);
        constexpr std::size_t kPixels = 35;
        Bytes yuyv(kPixels * 2 + 1, 90);
        yuyv[(kPixels - 1) * 2] = static_cast<std::uint8_t>(luma);
        yuyv[kPixels * 2] = 240;  // the byte after the frame, where the pair's V would be
        const Bytes bgra = convert_in_place(path, yuyv, kPixels);
        EXPECT_EQ(pixel_at(bgra, kPixels - 1), pixel_at(grey, 0)) << "luma " << luma;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastPath, ::testing::ValuesIn(vector_paths()), path_name);
INSTANTIATE_TEST_SUITE_P(Paths, AnyPath, ::testing::ValuesIn(all_paths()), path_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FastPath);

}  // namespace
