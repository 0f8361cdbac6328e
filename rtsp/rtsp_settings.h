#pragma once
// The RTSP re-stream's settings, from environment variables (the program passes getenv):
//   VISICAM_RTSP_PORT  the port, 1..65535 and not the WebSocket port (default: unset, no
//                      re-stream)
// and the streaming port's access settings, which the re-stream follows the same way
// (stream/server_settings.h): VISICAM_BIND, VISICAM_MAX_CLIENTS, VISICAM_HTPASSWD and
// VISICAM_TLS_CERT + VISICAM_TLS_KEY (RTSPS). The stream's path is the camera's name.

#include <optional>
#include <string>
#include <variant>

#include "stream/server_settings.h"

struct RtspSettings {
    int port = 0;
    // The stream is rtsp://<host>:<port>/<path>.
    std::string path;
    // Listening address, client bound, logins and TLS, as for the WebSocket port.
    WSServerOptions access;
};

// Nothing to do (VISICAM_RTSP_PORT unset or empty), the settings, or a one-line problem naming
// the variable and what is wrong with its value. `websocket_port` is the port the WebSocket server
// takes; `camera_name` the stream's path, which must be usable in an address as it is.
using RtspSettingsResult = std::variant<std::monostate, RtspSettings, std::string>;
RtspSettingsResult rtsp_settings_from(const SettingLookup& lookup, int websocket_port, const std::string& camera_name);
