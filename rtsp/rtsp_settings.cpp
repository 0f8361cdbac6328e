/*
 * Turns the port variable into one of three outcomes, with the checks in a fixed order: nothing
 * when it is unset or empty, a problem text from the first check that fails, or complete settings.
 * Access settings are read last, so a fault in them shows up only when a re-stream was asked for
 * and its port and path have passed.
 */
#include "rtsp/rtsp_settings.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

constexpr int kHighestPort = 65535;

// Characters a path segment of an address may hold without escaping (RFC 3986 "unreserved"):
// the name is then the same in the server's mount table and in every client's address.
bool usable_in_address(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
}

}  // namespace

RtspSettingsResult rtsp_settings_from(const SettingLookup& lookup, int websocket_port, const std::string& camera_name) {
    const char* const value = lookup("VISICAM_RTSP_PORT");
    if (value == nullptr || *value == '\0') return std::monostate{};
    const std::string_view text(value);
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars takes no leading blank or plus sign, and the end check refuses leftovers: "8554x"
    // stops at the x, "99999999999" does not fit an int and sets error, and "70000" parses but is
    // above the range.
    if (error != std::errc{} || end != text.data() + text.size() || port < 1 || port > kHighestPort) {
        return "VISICAM_RTSP_PORT: '" + std::string(text) + "' is not a whole number from 1 to " +
               std::to_string(kHighestPort);
    }
    if (port == websocket_port) {
        return "VISICAM_RTSP_PORT: " + std::to_string(port) + " is the WebSocket port (YOLOX_WS_PORT)";
    }
    if (!usable_in_address(camera_name)) {
        return "VISICAM_NAME: '" + camera_name +
               "' cannot be the RTSP stream's path (letters, digits and - _ . ~ only)";
    }
    std::string problem;
    std::optional<WSServerOptions> access = server_options_from(lookup, &problem);
    if (!access) return problem;
    return RtspSettings{port, camera_name, std::move(*access)};
}
