// What the bundle writer and the simulated accelerator agree on about a pre-processing program.
// Header-only so that the bundle writer can use it without linking the simulated board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvo_program {

// First significant line of every program text.
inline constexpr std::string_view kMagic = "tarvo-program 1";

// FNV-1a, 64 bit: the fingerprint of each object image named in a program. The accelerator
// refuses to run when an object in memory does not match its fingerprint (not loaded, or corrupt).
inline uint64_t fingerprint(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The input-image window that the second address-conversion request sets up.
inline constexpr uint32_t kInputWindowOrigin = 0xD0000000;
inline constexpr uint32_t kInputWindowSize = 0x20000000;

}  // namespace tarvo_program
