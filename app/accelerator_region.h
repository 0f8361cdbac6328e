// What may be placed where in accelerator memory. The pre-processing program goes in an area at
// the end of the region a program uses (the daemon's region, or the whole memory area for a
// program that places its memory itself); anything outside that region belongs to other programs,
// so an area that does not fit, or a daemon's answer that puts it elsewhere, is refused before a
// byte is written. Pure functions: the caller prints the line and ends the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The region the streaming application asks tessel_daemon for.
inline constexpr uint64_t kRegionSize = 0xF000000;

// Nothing when a pre-processing area of `size` bytes (from the address map at addr_map_path) fits
// a region of region_size bytes: more than 0 and at most the region. Otherwise the one line (no
// newline) that refuses it, naming the map and both sizes in hexadecimal.
std::optional<std::string> preprocess_area_refusal(const std::string& addr_map_path, uint64_t size,
                                                   uint64_t region_size);

// A range of the pre-processing bundle's address map. The loader puts each range at the
// pre-processing area's start plus (its address - data_in's address), and the accelerator's runs
// use them there (data_out is written by every run).
struct MapRange {
    const char* key;
    uint64_t address;
    uint64_t size;
};

// Nothing when every range with bytes lies inside the pre-processing area: at or after `base`
// (data_in's address) and ending at most area_size bytes after it. Otherwise the one line (no
// newline) that refuses the map, naming it, the first range outside and the area's size.
std::optional<std::string> map_range_refusal(const std::string& addr_map_path, const std::vector<MapRange>& ranges,
                                             uint64_t base, uint64_t area_size);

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
