#pragma once
// Per-class colour words 0x00RRGGBB (red bits 16-23, green 8-15, blue 0-7), indexed by class id
// in label order: the box and label-tab colour of each class and the colour of its line in the
// detection list.

#include <array>
#include <cstdint>

extern const std::array<std::uint32_t, 80> box_color;
