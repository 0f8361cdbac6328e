// Reading the address map: number forms, persisting fields, key spellings, later lines winning.
#include <gtest/gtest.h>

#include <map>

#include "apps/PreRuntimeHalvar.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace preruntime_test {
namespace {

// Checks how the text of an address map turns into address and size pairs on a fresh runtime
// object. Each row's text is written to a file, read back through the parser, and then twelve
// ranges are compared with the row's expectations. Ranges that a row does not list must be zero,
// so a value stored under the wrong key fails as well as a missing one.
struct MapCase {
    const char* name;
    const char* text;
    std::map<std::string, std::pair<uint64_t, uint64_t>> expected;  // every other range stays zero
};

// The fixture base already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AddressMap : public BundleTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(AddressMap, FillsTheRangesTheKeysSelect) {
    const MapCase& c = GetParam();
    // Placed beside the bundle directory, not in it, so the bundle's own map is neither
    // overwritten nor read.
    const std::string path = root_ + "/addr_map.txt";
    write_text(path, c.text);
    PreRuntime runtime;
    // Zero is required of every row, including the one whose keys are all unknown: such lines are
    // skipped without failing the read.
    ASSERT_EQ(runtime.ReadAddrmapTxt(path), 0);
    // Pairs each canonical key with the member it must fill. The pointers refer into the local
    // runtime object, which outlives the loop below.
    const std::map<std::string, const tarvoai_data*> ranges = {
        {"aimac_desc", &runtime.aimac_desc},
        {"tarvo_desc", &runtime.tarvo_desc},
        {"tarvo_param", &runtime.tarvo_param},
        {"data_in", &runtime.data_in},
        {"data", &runtime.data},
        {"work", &runtime.work},
        {"data_out", &runtime.data_out},
        {"tarvo_config", &runtime.tarvo_config},
        {"weight", &runtime.weight},
        {"aimac_param_cmd", &runtime.aimac_param_cmd},
        {"aimac_param_desc", &runtime.aimac_param_desc},
        {"aimac_cmd", &runtime.aimac_cmd},
    };
    for (const auto& [name, range] : ranges) {
        // The row is const, so operator[] is unavailable; count guards at, which would throw for a
        // key the row leaves out.
        const auto want = c.expected.count(name) ? c.expected.at(name) : std::pair<uint64_t, uint64_t>{0, 0};
        EXPECT_EQ(range->address, want.first) << name;
        EXPECT_EQ(range->size, want.second) << name;
    }
}

// Address and size text carry over from line to line: after "weight 0x10 0x20", the line "data_in
// 0x30" gets size 0x20. Numbers are hexadecimal with or without a prefix, so -10 is -16, stored as
// 0xFFFFFFFFFFFFFFF0. The row without digits first sets weight to 1 and 2, which proves that zero
// is written and not merely left over. The last row's text has no final newline, so it also covers
// an unterminated last line.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressMap,
    ::testing::Values(
        MapCase{"HexWithPrefix", "data_in 0x1A 0x20\n", {{"data_in", {0x1A, 0x20}}}},
        MapCase{"HexWithoutPrefix", "data_out 1a00 FF\n", {{"data_out", {0x1A00, 0xFF}}}},
        MapCase{"TrailingGarbageStopsTheNumber", "weight 0x12zz 0x30g1\n", {{"weight", {0x12, 0x30}}}},
        MapCase{"NoDigitsReadsZero", "weight 1 2\nweight zz 0xq\n", {{"weight", {0, 0}}}},
        MapCase{"NegativeIsSignedHex", "work -10 1\n", {{"work", {uint64_t(-16), 1}}}},
        MapCase{"MissingSizeTakesPreviousSizeText",
                "weight 0x10 0x20\ndata_in 0x30\n",
                {{"weight", {0x10, 0x20}}, {"data_in", {0x30, 0x20}}}},
        MapCase{"KeyOnlyTakesPreviousAddressAndSize",
                "weight 0x10 0x20\ndata_in\n",
                {{"weight", {0x10, 0x20}}, {"data_in", {0x10, 0x20}}}},
        MapCase{"EmptyLineRepeatsPreviousEntry",
                "weight 0x10 0x20\n\n   \ndata_in 0x40\n",
                {{"weight", {0x10, 0x20}}, {"data_in", {0x40, 0x20}}}},
        MapCase{"BothSpellings", "desc_aimac 1 2\ndesc_tarvo 3 4\n", {{"aimac_desc", {1, 2}}, {"tarvo_desc", {3, 4}}}},
        MapCase{"LaterSpellingWins",
                "desc_tarvo 3 4\ntarvo_desc 5 6\naimac_desc 7 8\ndesc_aimac 9 A\n",
                {{"tarvo_desc", {5, 6}}, {"aimac_desc", {9, 0xA}}}},
        MapCase{"LaterLineWins", "data_out 1 2\ndata_out 3 4\n", {{"data_out", {3, 4}}}},
        MapCase{"UnknownAndMiscasedKeysIgnored", "Data_in 1 2\nfoo 3 4\nDATA 5 6\n", {}},
        MapCase{"FurtherTokensIgnored", "aimac_cmd 1 2 3 4\n", {{"aimac_cmd", {1, 2}}}},
        MapCase{"EveryKey",
                "tarvo_config 1 1\naimac_desc 2 2\ntarvo_desc 3 3\ntarvo_param 4 4\nweight 5 5\ndata_in 6 6\n"
                "data 7 7\ndata_out 8 8\nwork 9 9\naimac_param_cmd A A\naimac_param_desc B B\naimac_cmd C C",
                {{"tarvo_config", {1, 1}},
                 {"aimac_desc", {2, 2}},
                 {"tarvo_desc", {3, 3}},
                 {"tarvo_param", {4, 4}},
                 {"weight", {5, 5}},
                 {"data_in", {6, 6}},
                 {"data", {7, 7}},
                 {"data_out", {8, 8}},
                 {"work", {9, 9}},
                 {"aimac_param_cmd", {10, 10}},
                 {"aimac_param_desc", {11, 11}},
                 {"aimac_cmd", {12, 12}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace preruntime_test
