// The rules for what may be placed where in accelerator memory (app/accelerator_region.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/accelerator_region.h"

namespace {

// Upper-case digits without padding, so 0 gives "0x0"; the expected lines are compared character
// for character and depend on this form. The longest result, "0x" with 16 digits and the
// terminator, takes 19 of the 24 characters.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// A rule's answer: nothing when `accepted`, else exactly `line`.
void expect_answer(const std::optional<std::string>& refusal, bool accepted, const std::string& line) {
    // The message after `<<` is evaluated only when the expectation fails, that is when a refusal
    // exists, so the dereference never meets an empty optional. In the other branch a missing
    // refusal is compared as "(accepted)", which gives a readable mismatch.
    if (accepted)
        EXPECT_FALSE(refusal) << *refusal;
    else
        EXPECT_EQ(refusal.value_or("(accepted)"), line);
}

struct AreaCase {
    const char* name;
    uint64_t size;
    bool fits;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the struct's raw bytes.
void PrintTo(const AreaCase& c, std::ostream* os) {
    *os << c.name;
}

class PreprocessAreaInRegion : public ::testing::TestWithParam<AreaCase> {};

TEST_P(PreprocessAreaInRegion, FitsOrIsRefusedWithOneLineNamingTheMapAndBothSizes) {
    const AreaCase& c = GetParam();
    const std::optional<std::string> refusal =
        preprocess_area_refusal("visicam/preprocess/addr_map.txt", c.size, kRegionSize);
    // The region's size is spelled out rather than taken from kRegionSize, so the refused cases
    // also pin the number the user is shown.
    expect_answer(refusal, c.fits,
                  "[ERROR] visicam/preprocess/addr_map.txt gives a pre-processing area of " + hex(c.size) +
                      " bytes; it must be more than 0 and at most the 0xF000000 bytes of the accelerator memory "
                      "region");
}

// Both limits are tried from each side: 0 is refused, 0xF000000 is accepted and 0x10000000 is
// refused. FourGiB has 32 zero low bits, so a size cut to 32 bits would show up as 0x0 in the
// line. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, PreprocessAreaInRegion,
                         ::testing::Values(AreaCase{"Zero", 0, false}, AreaCase{"Normal", 0x1000000, true},
                                           AreaCase{"ExactlyTheRegion", kRegionSize, true},
                                           AreaCase{"OneGranulePast", kRegionSize + 0x1000000, false},
                                           AreaCase{"FourGiB", 0x100000000, false},
                                           AreaCase{"Largest", UINT64_MAX, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `base` is the address of data_in, where the area begins; `range` holds absolute addresses, not
// offsets from it.
struct RangeCase {
    const char* name;
    uint64_t base;
    MapRange range;
    bool inside;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class MapRangeInArea : public ::testing::TestWithParam<RangeCase> {};

// Beside bundle ranges that fit, one range under test; the area is 16 MiB from data_in.
TEST_P(MapRangeInArea, InsideTheAreaOrRefusedWithOneLineNamingTheRange) {
    const RangeCase& c = GetParam();
    // The fixed ranges end at base + 0x680300, well within the 0x1000000 bytes, so a refusal can
    // only come from the third entry. That entry is neither first nor last, so a rule that looked
    // only at the ends of the list would fail.
    const std::vector<MapRange> ranges = {{"data_in", c.base, 0xC8000},
                                          {"data_out", c.base + 0xC8000, 0x4B0000},
                                          c.range,
                                          {"tarvo_desc", c.base + 0x680000, 0x300}};
    const std::optional<std::string> refusal = map_range_refusal("m/addr_map.txt", ranges, c.base, 0x1000000);
    expect_answer(refusal, c.inside,
                  "[ERROR] m/addr_map.txt places " + std::string(c.range.key) + " at " + hex(c.range.address) + " (" +
                      hex(c.range.size) +
                      " bytes) outside the pre-processing area of 0x1000000 bytes "
                      "from data_in at " +
                      hex(c.base));
}

// An end equal to the area's end is accepted: 0x10FF000 + 0x1000 = 0x100000 + 0x1000000. An empty
// range is accepted at any address, as it covers no byte. In the wrapping case the 64-bit sum
// comes to 0xF0, which would look inside the area if only the end were compared.
INSTANTIATE_TEST_SUITE_P(
    Ranges, MapRangeInArea,
    ::testing::Values(RangeCase{"Inside", 0, {"weight", 0x604000, 0x4000}, true},
                      RangeCase{"EndingAtTheAreasEnd", 0x100000, {"weight", 0x10FF000, 0x1000}, true},
                      RangeCase{"EmptyAnywhere", 0, {"aimac_cmd", 0xFFFFFFFF00, 0}, true},
                      RangeCase{"RunningPastTheEnd", 0, {"weight", 0x604000, 0x1000000}, false},
                      RangeCase{"StartingPastTheEnd", 0, {"work", 0x1000000, 0x10}, false},
                      RangeCase{"BelowDataIn", 0x100000, {"data", 0xFF000, 0x1000}, false},
                      RangeCase{"WrappingPast64Bits", 0, {"data", UINT64_MAX - 0xF, 0x100}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Above 4 GiB, so an address cut to 32 bits would not go unnoticed.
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
    expect_answer(refusal, c.inside,
                  "[ERROR] The tessel daemon granted the region at " + hex(c.region.runtime_address) + " (" +
                      hex(c.region.region_size) + " bytes) but placed the pre-processing area at " +
                      hex(c.region.preruntime_address) + " (" + hex(c.region.preruntime_size) +
                      " bytes), outside it; that memory is not this program's");
}

// The granted region ends at 0x18F000000, which an area may reach but not pass. Unlike an empty
// map range, an empty area is refused. In EndWrapsPast64Bits the area's end wraps to 0xFFF000,
// below the region's end. In RegionWrapsPast64Bits the area starts with the region and is smaller
// than it, so only the region's own overflow, to 0xE000000, is left as a reason to refuse.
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
