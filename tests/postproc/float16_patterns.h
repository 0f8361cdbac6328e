#pragma once
// Every 16-bit pattern once, in order: the exhaustive input of the half-float conversion tests.

#include <cstdint>
#include <numeric>
#include <vector>

inline std::vector<std::uint16_t> every_half_pattern() {
    std::vector<std::uint16_t> all(65536);
    std::iota(all.begin(), all.end(), std::uint16_t{0});
    return all;
}
