/*
 * Turns environment variables into checked connection settings, or into one line that says why
 * publishing stays off. mqtt_settings_from reads values through a lookup function, so the same
 * checks work on the process environment or another source. It parses the address first, then the
 * TLS switch that picks the default port, then the options that depend on others, and stops at the
 * first bad value. The camera name can also be read alone, and is then unchecked.
 */
#include "mqtt/mqtt_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "text/outside_text.h"

namespace {

constexpr int kDefaultPort = 1883;
constexpr int kDefaultTlsPort = 8883;
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxNameLength = 64;

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_host_character(char c) {
    return is_name_character(c) || c == '.' || c == ':' || c == '%';
}

// Decimal digits only (no sign, no blanks), 1..65535.
std::optional<int> parse_port(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars reports a number too big for int as an error; 70000 fits an int but fails the
    // range test.
    if (error != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

struct HostPort {
    std::string host;
    std::optional<int> port;  // none: the default of the transport
};

// "host", "host:port", "[v6]" or "[v6]:port". A bare address with several colons is refused
// (its port would be ambiguous).
std::optional<HostPort> parse_address(const std::string& text) {
    // For [::1]:1884, close is 4, the host becomes ::1 and rest is :1884, which leaves 1884 as the
    // port text. For broker there is no colon, so substr(0, npos) takes the whole text.
    HostPort result;
    std::string port_text;
    bool has_port = false;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        result.host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            has_port = true;
            port_text = rest.substr(1);
        }
        // Brackets are for IPv6 addresses only, so [broker] is refused.
        if (result.host.find(':') == std::string::npos) return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return std::nullopt;
        result.host = text.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = text.substr(colon + 1);
        }
        if (result.host.find('%') != std::string::npos) return std::nullopt;
    }
    if (result.host.empty() || result.host.size() > kMaxHostLength ||
        !std::all_of(result.host.begin(), result.host.end(), is_host_character))
        return std::nullopt;
    // has_port tells "broker" from "broker:". The first gets the default port; the second has an
    // empty port text and is refused.
    if (has_port) {
        result.port = parse_port(port_text);
        if (!result.port) return std::nullopt;
    }
    return result;
}

// The usual words for a switch, any case; nullopt for anything else. Empty is off.
std::optional<bool> parse_switch(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* on : {"1", "true", "yes", "on"})
        if (text == on) return true;
    for (const char* off : {"", "0", "false", "no", "off"})
        if (text == off) return false;
    return std::nullopt;
}

// USE_CAM_INDEX read as the camera code reads it: leading decimal number, else 0.
std::string default_name(const std::optional<std::string>& camera_index) {
    long index = 0;
    if (camera_index) {
        char* end = nullptr;
        const long value = std::strtol(camera_index->c_str(), &end, 10);
        // end stays at the start when no number was read: 2abc gives cam2, abc gives cam0.
        if (end != camera_index->c_str()) index = value;
    }
    return "cam" + std::to_string(index);
}

// `why` may quote the environment's text: kept to one line of plain text.
MqttSettingsResult off_because(const std::string& why) {
    return {std::nullopt, "[MQTT] " + outside_text::one_line(why) + "; MQTT is off"};
}

}  // namespace

std::string MqttSettings::address() const {
    // parse_address took the brackets off; without them the port would run into an IPv6 address.
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return shown + ":" + std::to_string(port);
}

MqttSettingsResult mqtt_settings_from(const EnvironmentLookup& lookup) {
    const std::optional<std::string> address = lookup("VISICAM_MQTT");
    // Neither settings nor an error: MQTT is off by choice, so the caller has nothing to log.
    if (!address || address->empty()) return {};

    const std::optional<HostPort> host_port = parse_address(*address);
    if (!host_port) return off_because("VISICAM_MQTT=\"" + *address + "\" is not host[:port] with a port of 1..65535");

    const std::string tls_text = lookup("VISICAM_MQTT_TLS").value_or("");
    const std::optional<bool> tls = parse_switch(tls_text);
    if (!tls) return off_because("VISICAM_MQTT_TLS=\"" + tls_text + "\" is not 1, true, yes, on or 0, false, no, off");

    MqttSettings settings;
    settings.host = host_port->host;
    settings.tls = *tls;
    // A port in the address wins: with TLS on, broker gets 8883 but broker:1883 keeps 1883.
    settings.port = host_port->port.value_or(settings.tls ? kDefaultTlsPort : kDefaultPort);
    settings.ca_file = lookup("VISICAM_MQTT_CAFILE").value_or("");
    // Refused rather than ignored, since the file has no effect without TLS and the connection
    // would be plain.
    if (!settings.tls && !settings.ca_file.empty())
        return off_because("VISICAM_MQTT_CAFILE is set without VISICAM_MQTT_TLS=1");
    settings.user = lookup("VISICAM_MQTT_USER").value_or("");
    settings.password = lookup("VISICAM_MQTT_PASSWORD").value_or("");
    // The password itself stays out of the message, which may end up in a log.
    if (settings.user.empty() && !settings.password.empty())
        return off_because("VISICAM_MQTT_PASSWORD is set without VISICAM_MQTT_USER");

    settings.name = camera_name_from(lookup);
    // The name becomes a level of the camera's topics, so '/', '+' and '#', which MQTT reads as
    // separator and wildcards, must not get in.
    if (settings.name.size() > kMaxNameLength ||
        !std::all_of(settings.name.begin(), settings.name.end(), is_name_character))
        return off_because("VISICAM_NAME=\"" + settings.name +
                           "\" may hold only letters, digits, '_' and '-' (at most " + std::to_string(kMaxNameLength) +
                           ")");
    return {settings, ""};
}

namespace {

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string camera_name_from(const EnvironmentLookup& lookup) {
    const std::optional<std::string> name = lookup("VISICAM_NAME");
    // An empty value counts as unset, so the returned name is not empty.
    return name && !name->empty() ? *name : default_name(lookup("USE_CAM_INDEX"));
}

std::string camera_name_from_environment() {
    return camera_name_from(environment_value);
}

MqttSettingsResult mqtt_settings_from_environment() {
    return mqtt_settings_from(environment_value);
}
