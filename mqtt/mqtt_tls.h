// TLS for a libmosquitto client: the broker's certificate must chain to the configured CA
// certificates (or the system's store) and name the host the client connects to.
//
// Any thread, before the client connects.
#pragma once

#include <string>

#include "mqtt/mqtt_settings.h"

struct mosquitto;

// Configures `client` for TLS as `settings` say (nothing when settings.tls is false). Empty on
// success, otherwise what is wrong, for example "cannot read the CA file "/x.pem": No such file
// or directory". Checks only what can be checked before connecting: a CA file that holds no
// certificate, or a broker that does not verify, fail at each connect attempt.
std::string configure_tls(mosquitto* client, const MqttSettings& settings);

// libmosquitto's log line of a TLS failure made into a reason for a state line: "OpenSSL
// Error[0]: error:0A000086:SSL routines::certificate verify failed" becomes "certificate verify
// failed", "Error: Unable to load CA certificates, ..." loses its "Error: " and final full stop.
std::string tls_failure_reason(const std::string& log_line);
