// MQTT settings from the environment.
//
//   VISICAM_MQTT=host[:port]   turns publishing on (port 1..65535, default 1883, 8883 with TLS;
//                              an IPv6 address in brackets: [::1]:1883)
//   VISICAM_MQTT_TLS           1, true, yes or on (any case): TLS, the broker's certificate
//                              verified and its name checked against host; 0, false, no, off,
//                              empty or unset: plain MQTT
//   VISICAM_MQTT_CAFILE        the CA certificates (PEM) the broker's certificate must chain to;
//                              default the system's store (kSystemCaPath). Only with TLS
//   VISICAM_MQTT_USER          optional user name
//   VISICAM_MQTT_PASSWORD      optional password (needs the user name); never logged or printed
//   VISICAM_NAME               the camera's name in topics, default cam<USE_CAM_INDEX or 0>;
//                              letters, digits, '_' and '-' only (safe in a topic and in a Home
//                              Assistant discovery id)
//
// Pure functions of what they are given; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The system's CA store: a folder of certificates named by their hashes (Debian's
// ca-certificates).
inline constexpr const char* kSystemCaPath = "/etc/ssl/certs";

struct MqttSettings {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string ca_file;   // with tls: empty for the system's store
    std::string user;      // empty: no user name is sent
    std::string password;  // secret: never put in a message, a log line or an error text
    std::string name;

    // "host:port" for messages ("[::1]:1883" for an IPv6 address).
    std::string address() const;
};

// MQTT on: `settings`. MQTT off: no settings, and `error` is one line saying which value was bad
// ("[MQTT] ...; MQTT is off"), or empty when VISICAM_MQTT is unset or empty. The error never
// holds the password.
struct MqttSettingsResult {
    std::optional<MqttSettings> settings;
    std::string error;
};

// A variable's value, or nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

MqttSettingsResult mqtt_settings_from(const EnvironmentLookup& lookup);

// The camera's name as VISICAM_NAME gives it (not checked), default cam<USE_CAM_INDEX or 0>:
// what the camera is called where MQTT is off too (the events' "camera").
std::string camera_name_from(const EnvironmentLookup& lookup);
std::string camera_name_from_environment();

// The same from this process's environment (getenv).
MqttSettingsResult mqtt_settings_from_environment();
