/*
 * Turns command-line arguments, environment text and the address map into start-up settings.
 * Frequency factors and the port go through the lenient parse_decimal, while the log settings
 * accept only exact values and otherwise keep a default and add a line to the caller's problems
 * text. The address map is scanned for the one entry whose end decides the size of the
 * pre-processing area.
 */
#include "app/config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text/outside_text.h"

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

namespace {

// A whole decimal number in [low, high], the whole text and nothing else.
bool parse_bounded(const char* text, uint64_t low, uint64_t high, uint64_t* value) {
    // strtoull itself accepts leading blanks and a sign, and would turn "-1" into a huge number,
    // so the first character must already be a digit.
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // errno catches a number too large for 64 bits, and *end catches trailing text such as the "k"
    // in "64k".
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

}  // namespace

LogLimits parse_log_limits(const char* max_bytes, const char* files, std::string* problems) {
    LogLimits limits;
    uint64_t value = 0;
    if (max_bytes) {
        if (parse_bounded(max_bytes, 4096, uint64_t(1) << 40, &value))
            limits.max_bytes = value;
        else
            *problems += "[ERROR] VISICAM_LOG_MAX_BYTES=\"" + std::string(max_bytes) +
                         "\" is not a number of bytes from 4096; using " + std::to_string(limits.max_bytes) + "\n";
    }
    // Judged separately from the byte limit, so a bad value in one variable does not discard a
    // good one in the other.
    if (files) {
        if (parse_bounded(files, 1, 100, &value))
            limits.files = static_cast<int>(value);
        else
            *problems += "[ERROR] VISICAM_LOG_FILES=\"" + std::string(files) +
                         "\" is not a number from 1 to 100; using " + std::to_string(limits.files) + "\n";
    }
    return limits;
}

LogLevel parse_log_level(const char* text, std::string* problems) {
    if (text == nullptr) return LogLevel::info;
    const std::string value(text);
    if (value == "info") return LogLevel::info;
    if (value == "warn") return LogLevel::warn;
    if (value == "error") return LogLevel::error;
    if (value == "off") return LogLevel::off;
    *problems += "[ERROR] VISICAM_LOG_LEVEL=\"" + outside_text::one_line(value) +
                 "\" is not one of info, warn, error, off; using info\n";
    return LogLevel::info;
}

int64_t parse_hex(const std::string& text) {
    // Text without hexadecimal digits gives 0, and a value past the signed 64-bit range is clamped
    // to its limit.
    return std::strtoll(text.c_str(), nullptr, 16);
}

uint64_t preprocess_area_size(const std::string& addr_map_path) {
    constexpr uint64_t kGranule = 0x1000000;
    std::ifstream map(addr_map_path);
    if (!map) return kGranule;

    uint64_t address = 0, size = 0;
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream words(line);
        std::string name, address_text, size_text;
        // Lines with fewer than three words are passed over; further words on a line are ignored.
        if (!(words >> name >> address_text >> size_text)) continue;
        if (name != "desc_tarvo" && name != "tarvo_desc") continue;
        // The scan goes on after a match, so the last matching entry in the map wins.
        address = static_cast<uint64_t>(parse_hex(address_text));
        size = static_cast<uint64_t>(parse_hex(size_text));
    }
    if (size == 0) return kGranule;
    uint64_t end = 0, rounded_up = 0;
    // Address 0x2E00000 with size 0x300000 ends at 0x3100000; adding 0xFFFFFF gives 0x40FFFFF, and
    // the mask below leaves 0x4000000. An overflow returns 0, which preprocess_area_refusal turns
    // down.
    if (__builtin_add_overflow(address, size, &end) || __builtin_add_overflow(end, kGranule - 1, &rounded_up)) return 0;
    return rounded_up & ~(kGranule - 1);
}
