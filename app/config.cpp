#include "app/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

int parse_decimal(const char* text) {
    return text ? std::atoi(text) : 0;
}

FrequencyFactors parse_frequency_arguments(int argc, const char* const* argv) {
    FrequencyFactors factors;
    if (argc > 1) factors.tarvo_max_freq = parse_decimal(argv[1]);
    if (argc > 2) factors.tarvoai_freq = parse_decimal(argv[2]);
    return factors;
}

int websocket_port() {
    const char* env = std::getenv("YOLOX_WS_PORT");
    return env ? parse_decimal(env) : 8081;
}

int64_t parse_hex(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 16);
}

uint32_t preprocess_area_size(const std::string& addr_map_path) {
    constexpr uint32_t kDefaultSize = 0x1000000;
    std::ifstream map(addr_map_path);
    if (!map) return kDefaultSize;

    uint32_t address = 0, size = 0;
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream words(line);
        std::string name, address_text, size_text;
        if (!(words >> name >> address_text >> size_text)) continue;
        if (name != "desc_tarvo" && name != "tarvo_desc") continue;
        address = static_cast<uint32_t>(parse_hex(address_text));
        size = static_cast<uint32_t>(parse_hex(size_text));
    }
    if (size == 0) return kDefaultSize;
    return (address + size + 0xFFFFFFu) & 0xFF000000u;
}
