// The compiled layout of the pre-processing bundle: every range lies within the first 16 MiB
// after data_in's address, so the default pre-processing window is exactly 16 MiB.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bundle {

inline constexpr uint32_t image_width = 640;
inline constexpr uint32_t image_height = 640;
inline constexpr uint64_t input_size = uint64_t(image_width) * image_height * 2;       // YUYV
inline constexpr uint64_t output_size = uint64_t(image_width) * image_height * 3 * 4;  // 3 float planes

struct Range {
    std::string_view key;  // the address-map key
    uint64_t address;      // compiled accelerator address
    uint64_t size;
};

inline constexpr Range data_in{"data_in", 0x000000, input_size};
inline constexpr Range data_out{"data_out", 0x0C8000, output_size};
inline constexpr Range work{"work", 0x578000, 0x10000};
inline constexpr Range data{"data", 0x588000, 0x1000};

struct Object {
    Range range;
    std::string_view file;  // object image file name in the bundle directory
};

// Odd sizes on purpose: the loader must read each file to exactly its map size.
// tarvo_desc ends highest; its end fixes the default window size.
inline constexpr std::array<Object, 8> objects{{
    {{"tarvo_config", 0x600000, 0x400}, "tarvo_config.mem"},
    {{"aimac_desc", 0x601000, 0x240}, "aimac_desc.bin"},
    {{"tarvo_param", 0x602000, 0x800}, "tarvo_param.bin"},
    {{"weight", 0x604000, 0x4000}, "weight.bin"},
    {{"aimac_param_cmd", 0x608000, 0x120}, "aimac_param_cmd.bin"},
    {{"aimac_param_desc", 0x609000, 0x1a0}, "aimac_param_desc.bin"},
    {{"aimac_cmd", 0x60A000, 0x2c0}, "aimac_cmd.bin"},
    {{"tarvo_desc", 0x680000, 0x300}, "tarvo_desc.bin"},
}};

}  // namespace bundle
