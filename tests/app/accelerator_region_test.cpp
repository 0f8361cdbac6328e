// The rules for what may be placed where in accelerator memory (app/accelerator_region.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "app/accelerator_region.h"

namespace {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

struct AreaCase {
    const char* name;
    uint64_t size;
    bool fits;
};

void PrintTo(const AreaCase& c, std::ostream* os) {
    *os << c.name;
}

class PreprocessAreaInRegion : public ::testing::TestWithParam<AreaCase> {};

TEST_P(PreprocessAreaInRegion, FitsOrIsRefusedWithOneLineNamingTheMapAndBothSizes) {
    const AreaCase& c = GetParam();
    const std::optional<std::string> refusal =
        preprocess_area_refusal("visicam/preprocess/addr_map.txt", c.size, kRegionSize);
    if (c.fits) {
        EXPECT_FALSE(refusal) << *refusal;
        return;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "[ERROR] visicam/preprocess/addr_map.txt gives a pre-processing area of " + hex(c.size) +
                            " bytes; it must be more than 0 and at most the 0xF000000 bytes of the accelerator memory "
                            "region");
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreprocessAreaInRegion,
                         ::testing::Values(AreaCase{"Zero", 0, false}, AreaCase{"Normal", 0x1000000, true},
                                           AreaCase{"ExactlyTheRegion", kRegionSize, true},
                                           AreaCase{"OneGranulePast", kRegionSize + 0x1000000, false},
                                           AreaCase{"FourGiB", 0x100000000, false},
                                           AreaCase{"Largest", UINT64_MAX, false}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr uint64_t kStart = 0x180000000;

struct AnswerCase {
    const char* name;
    GrantedRegion region;
    bool inside;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class DaemonAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DaemonAnswer, IsInsideTheGrantedRegionOrRefusedWithBothAddressesAndSizes) {
    const AnswerCase& c = GetParam();
    const std::optional<std::string> refusal = granted_region_refusal(c.region);
    if (c.inside) {
        EXPECT_FALSE(refusal) << *refusal;
        return;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "[ERROR] The tessel daemon granted the region at " + hex(c.region.runtime_address) + " (" +
                            hex(c.region.region_size) + " bytes) but placed the pre-processing area at " +
                            hex(c.region.preruntime_address) + " (" + hex(c.region.preruntime_size) +
                            " bytes), outside it; that memory is not this program's");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DaemonAnswer,
    ::testing::Values(
        AnswerCase{"AtTheRegionsEnd", {kStart, kRegionSize, kStart + kRegionSize - 0x1000000, 0x1000000}, true},
        AnswerCase{"TheWholeRegion", {kStart, kRegionSize, kStart, kRegionSize}, true},
        AnswerCase{"StartsPastTheEnd", {kStart, kRegionSize, kStart + kRegionSize, 0x1000000}, false},
        AnswerCase{"RunsPastTheEnd", {kStart, kRegionSize, kStart + kRegionSize - 0x800000, 0x1000000}, false},
        AnswerCase{"BelowTheRegion", {kStart, kRegionSize, kStart - 0x1000000, 0x1000000}, false},
        AnswerCase{"ZeroAddress", {kStart, kRegionSize, 0, 0x1000000}, false},
        AnswerCase{"EmptyAreaAtTheEnd", {kStart, kRegionSize, kStart + kRegionSize, 0}, false},
        AnswerCase{"EndWrapsPast64Bits", {kStart, kRegionSize, UINT64_MAX - 0xFFF, 0x1000000}, false},
        AnswerCase{
            "RegionWrapsPast64Bits", {UINT64_MAX - 0xFFFFFF, kRegionSize, UINT64_MAX - 0xFFFFFF, 0x1000}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
