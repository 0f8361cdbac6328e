#include "mqtt/mqtt_tls.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kVerifyPeer = 1;  // OpenSSL's SSL_VERIFY_PEER, as mosquitto_tls_opts_set takes it

// Why the file cannot be read by this process, or empty when it can.
std::string unreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

}  // namespace

std::string configure_tls(mosquitto* client, const MqttSettings& settings) {
    if (!settings.tls) return "";
    const bool own_ca = !settings.ca_file.empty();
    if (own_ca) {
        // libmosquitto would refuse the file with no reason given.
        const std::string why = unreadable(settings.ca_file);
        if (!why.empty()) return "cannot read the CA file \"" + settings.ca_file + "\": " + why;
    }
    if (mosquitto_tls_set(client, own_ca ? settings.ca_file.c_str() : nullptr, own_ca ? nullptr : kSystemCaPath,
                          nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        return own_ca ? "cannot use the CA file \"" + settings.ca_file + "\""
                      : std::string("cannot use the system's CA store ") + kSystemCaPath;
    // The library's default protocol versions and ciphers; the peer is verified, and its name
    // checked (not insecure).
    if (mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_tls_insecure_set(client, false) != MOSQ_ERR_SUCCESS)
        return "cannot set the TLS options";
    return "";
}

std::string tls_failure_reason(const std::string& log_line) {
    std::string reason = log_line;
    if (reason.starts_with("OpenSSL Error")) {
        // "OpenSSL Error[N]: error:CODE:LIBRARY:FUNCTION:REASON": the reason is the last field.
        const std::size_t last = reason.rfind(':');
        if (last != std::string::npos && last + 1 < reason.size()) reason = reason.substr(last + 1);
    } else if (reason.starts_with("Error: ")) {
        reason = reason.substr(7);
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    return reason;
}
