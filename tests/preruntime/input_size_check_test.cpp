// The start-up comparison of the pre-processing output with the network input tensor.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "apps/input_size_check.h"

namespace {

// Checks that the byte size computed from the network input's extents and element size is compared
// correctly with the pre-processing output size. Each table row supplies both sides and the exact
// message expected, and one parameterised test feeds the row to the check and compares the
// returned optional. The rows cover agreement, mismatch in either direction, inputs that have no
// size, and a product too large for 64 bits.
struct SizeCase {
    const char* name;
    uint64_t output_bytes;
    std::vector<int64_t> extents;
    uint64_t element_bytes;
    std::optional<std::string> message;  // nothing: the sizes agree
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class InputSizeCheck : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InputSizeCheck, AgreesOrNamesBothSizes) {
    const SizeCase& c = GetParam();
    // Compares optionals: an empty one equals only another empty one, so an unexpected message
    // fails an agreeing row, and a missing message fails a mismatching one.
    EXPECT_EQ(check_preprocess_output_size(c.output_bytes, c.extents, c.element_bytes), c.message);
}

// Two such extents multiply to (2^63 - 1)^2, which wraps to 1 in 64 bits. Times 4 bytes, an
// unchecked product would look like a plausible 4-byte input.
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

// With no extents the product is 1, so a scalar of 4 bytes matches an output of 4. The zero rows
// use an output of 0 bytes on purpose: a bare comparison would find 0 equal to 0, yet a message is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Table, InputSizeCheck,
    ::testing::Values(
        // The bundle's output is exactly what the network reads: 3 x 640 x 640 floats.
        SizeCase{"Matches", 4'915'200, {1, 3, 640, 640}, 4, std::nullopt},
        SizeCase{"MatchesWithoutABatchExtent", 4'915'200, {3, 640, 640}, 4, std::nullopt},
        SizeCase{"NetworkWantsHalfPrecision",
                 4'915'200,
                 {1, 3, 640, 640},
                 2,
                 "[ERROR] Pre-processing output is 4915200 bytes but the network input 1x3x640x640 x 2 bytes is "
                 "2457600 bytes"},
        SizeCase{"NetworkWantsALargerPicture",
                 4'915'200,
                 {1, 3, 1280, 1280},
                 4,
                 "[ERROR] Pre-processing output is 4915200 bytes but the network input 1x3x1280x1280 x 4 bytes is "
                 "19660800 bytes"},
        SizeCase{"OutputOneByteShort",
                 4'915'199,
                 {1, 3, 640, 640},
                 4,
                 "[ERROR] Pre-processing output is 4915199 bytes but the network input 1x3x640x640 x 4 bytes is "
                 "4915200 bytes"},
        SizeCase{"NoOutput",
                 0,
                 {1, 3, 640, 640},
                 4,
                 "[ERROR] Pre-processing output is 0 bytes but the network input 1x3x640x640 x 4 bytes is "
                 "4915200 bytes"},
        SizeCase{"ScalarInput", 4, {}, 4, std::nullopt},
        SizeCase{"UnknownExtent",
                 4'915'200,
                 {1, 3, -1, 640},
                 4,
                 "[ERROR] Pre-processing output is 4915200 bytes but the network input 1x3x-1x640 x 4 bytes has no "
                 "size: extent -1 is below 1"},
        SizeCase{"ZeroExtent",
                 0,
                 {1, 0, 640, 640},
                 4,
                 "[ERROR] Pre-processing output is 0 bytes but the network input 1x0x640x640 x 4 bytes has no size: "
                 "extent 0 is below 1"},
        SizeCase{"ZeroElementSize",
                 0,
                 {1, 3, 640, 640},
                 0,
                 "[ERROR] Pre-processing output is 0 bytes but the network input 1x3x640x640 x 0 bytes has no size: "
                 "its element size is 0"},
        SizeCase{"Overflowing",
                 4'915'200,
                 {kHuge, kHuge},
                 4,
                 "[ERROR] Pre-processing output is 4915200 bytes but the network input 9223372036854775807x"
                 "9223372036854775807 x 4 bytes is more than 2^64 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
