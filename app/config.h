// Start-up configuration: command-line factors, the WebSocket port, and the pre-processing area
// size worked out from the bundle's address map.
#pragma once

#include <cstdint>
#include <string>

// Decimal conversion as the C library's atoi: leading blanks and a sign are accepted, conversion
// stops at the first non-digit, text without leading digits gives 0.
int parse_decimal(const char* text);

struct FrequencyFactors {
    int tarvo_max_freq = 2;
    int tarvoai_freq = 2;
};
FrequencyFactors parse_frequency_arguments(int argc, const char* const* argv);

// YOLOX_WS_PORT, or 8081 when unset.
int websocket_port();

// How much log the application keeps: the log file rotates when it would grow past max_bytes,
// and at most `files` files of this run are kept (the current one keeps its name).
struct LogLimits {
    static constexpr uint64_t kDefaultMaxBytes = 8ull << 20;
    static constexpr int kDefaultFiles = 4;
    uint64_t max_bytes = kDefaultMaxBytes;
    int files = kDefaultFiles;
};
// From VISICAM_LOG_MAX_BYTES (a whole number from 4096) and VISICAM_LOG_FILES (1 to 100), either
// text null when unset. A value that is not acceptable keeps its default and adds one line to
// `problems`, which the caller prints.
LogLimits parse_log_limits(const char* max_bytes, const char* files, std::string* problems);

// Which lines the log file takes: every line (info, the default: the banner and each frame's
// times), only warnings and errors, only errors, or none.
enum class LogLevel { info, warn, error, off };
// VISICAM_LOG_LEVEL ("info", "warn", "error" or "off"), text null when unset. Any other value
// keeps info and adds one line to `problems` (the value on one line, control characters escaped),
// which the caller prints.
LogLevel parse_log_level(const char* text, std::string* problems);

// The pre-processing area size: the end of the "desc_tarvo"/"tarvo_desc" entry of the address map
// rounded up to a multiple of 16 MiB, or 16 MiB when the map or the entry is missing (or its size
// is 0). Worked out in 64 bits: an end past 4 GiB gives its true size, never a wrapped small one;
// an end that does not fit 64 bits gives 0. Whether the size fits a region is the caller's check
// (accelerator_region.h).
uint64_t preprocess_area_size(const std::string& addr_map_path);

// Hexadecimal text as the address map holds it: optional "0x", stops at the first non-digit.
int64_t parse_hex(const std::string& text);
