// The pre-processing program of the simulated accelerator: parsed from the parameter-information
// text (syntax in tools/bundle/README.md) and run on one input image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/tarvoai_driver.h"

namespace sim {

struct ProgramObject {
    uint64_t address = 0;  // compiled accelerator address
    uint64_t size = 0;
    uint64_t fingerprint = 0;
};

struct Program {
    // The eight objects, indexed by their run-table entry (entries without an object stay empty).
    std::array<std::optional<ProgramObject>, TARVOAI_RUN_ENTRIES> objects;
    uint64_t input_address = 0;  // compiled
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t output_address = 0;  // compiled
    bool bgr = false;             // plane order B, G, R instead of R, G, B
    uint32_t divisor = 1;

    uint64_t input_size() const { return uint64_t(width) * height * 2; }
    uint64_t output_size() const { return uint64_t(width) * height * 3 * sizeof(float); }

    // Converts input_size() bytes of YUYV at `yuyv` into output_size() bytes at `out`
    // (three float planes; `out` need not be aligned).
    void run(const uint8_t* yuyv, uint8_t* out) const;
};

// The program in `text`, or nothing with a one-line reason in *error.
std::optional<Program> parse_program(std::string_view text, std::string* error);

}  // namespace sim
