// What may be placed where in accelerator memory. The pre-processing program goes in an area at
// the end of the region a program uses (the daemon's region, or the whole memory area for a
// program that places its memory itself); anything outside that region belongs to other programs,
// so an area that does not fit, or a daemon's answer that puts it elsewhere, is refused before a
// byte is written. Pure functions: the caller prints the line and ends the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The region the streaming application asks tessel_daemon for.
inline constexpr uint64_t kRegionSize = 0xF000000;

// Nothing when a pre-processing area of `size` bytes (from the address map at addr_map_path) fits
// a region of region_size bytes: more than 0 and at most the region. Otherwise the one line (no
// newline) that refuses it, naming the map and both sizes in hexadecimal.
std::optional<std::string> preprocess_area_refusal(const std::string& addr_map_path, uint64_t size,
                                                   uint64_t region_size);

// A region as the daemon granted it, with the pre-processing area it placed in it.
struct GrantedRegion {
    uint64_t runtime_address;
    uint64_t region_size;
    uint64_t preruntime_address;
    uint64_t preruntime_size;
};

// Nothing when the pre-processing address lies in [runtime_address, + region_size) and its area
// [preruntime_address, + preruntime_size) ends within it, without wrapping past 2^64. Otherwise the one line (no
// newline) that refuses the answer, naming both addresses and both sizes in hexadecimal. A refusal by the daemon (a
// zero runtime address) is not an answer to check here.
std::optional<std::string> granted_region_refusal(const GrantedRegion& region);
