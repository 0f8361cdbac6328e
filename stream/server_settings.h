#pragma once
// The streaming server's settings, from environment variables (the program passes getenv):
//   VISICAM_BIND         the address to listen on, IPv4 or IPv6 (default: every interface)
//   VISICAM_MAX_CLIENTS  connections at once, 1..65536 (default 64)
//   VISICAM_HTPASSWD     an htpasswd file: logins needed (default: none); its contents are
//                        checked when the server starts
//   VISICAM_TLS_CERT     PEM certificate (and chain) and private key: HTTPS and WSS; both or
//   VISICAM_TLS_KEY      neither
//   VISICAM_ALLOWED_ORIGINS  other origins whose pages may use the port (see OriginPolicy)
//   VISICAM_SEND         how WebSocket clients are sent the payloads: paced (default) or prompt
//                        (see SendMode); another value is noted and the default kept
// Unset or empty variables keep the defaults of WSServerOptions.

#include <functional>
#include <optional>
#include <string>

#include "stream/ws_server.h"

// Looks a variable up: its value, or null when it is not set.
using SettingLookup = std::function<const char*(const char*)>;

// The options the variables describe; nothing, with a one-line `problem` naming the variable and
// what is wrong with its value, when one cannot be used. Values that are replaced by their
// default instead add a line ending in '\n' to `notices` (when given).
std::optional<WSServerOptions> server_options_from(const SettingLookup& lookup, std::string* problem,
                                                   std::string* notices = nullptr);
