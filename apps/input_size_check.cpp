/*
 * Multiplies the network tensor's size out in 64-bit arithmetic and compares it with the
 * pre-processing output, putting any mismatch into one line of text.
 */
#include "apps/input_size_check.h"

namespace {

std::string shape_text(std::span<const int64_t> extents) {
    std::string text;
    for (const int64_t extent : extents) text += (text.empty() ? "" : "x") + std::to_string(extent);
    return text.empty() ? "(scalar)" : text;
}

}  // namespace

std::optional<std::string> check_preprocess_output_size(uint64_t output_bytes, std::span<const int64_t> extents,
                                                        uint64_t element_bytes) {
    const std::string output = "Pre-processing output is " + std::to_string(output_bytes) +
                               " bytes but the network input " + shape_text(extents) + " x " +
                               std::to_string(element_bytes) + " bytes";
    // Refused first, because a zero factor would make the product 0 and match an output of 0
    // bytes.
    if (element_bytes == 0) return "[ERROR] " + output + " has no size: its element size is 0";
    uint64_t tensor_bytes = element_bytes;
    for (const int64_t extent : extents) {
        // Must precede the cast below, which would turn -1 into 2^64 - 1.
        if (extent < 1) return "[ERROR] " + output + " has no size: extent " + std::to_string(extent) + " is below 1";
        if (__builtin_mul_overflow(tensor_bytes, static_cast<uint64_t>(extent), &tensor_bytes))
            return "[ERROR] " + output + " is more than 2^64 bytes";
    }
    // Extents 1, 3, 640, 640 with 4-byte elements give 4915200.
    if (tensor_bytes == output_bytes) return std::nullopt;
    return "[ERROR] " + output + " is " + std::to_string(tensor_bytes) + " bytes";
}
