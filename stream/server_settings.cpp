/*
 * Builds a WSServerOptions from variables fetched through `lookup`, overwriting the defaults only
 * where a variable has a value. server_options_from passes one options object through the readers
 * in turn and then fills in the paths and origins itself. The first value that cannot be used ends
 * the run with an empty result and its reason in `problem`; a bad send mode only adds a notice.
 * Nothing is opened or bound here: addresses and origins are checked for form, and paths are
 * copied as they stand.
 */
#include "stream/server_settings.h"

#include <gio/gio.h>

#include <charconv>
#include <string_view>

#include "text/fail.h"
#include "text/outside_text.h"

namespace {

constexpr int kMostClients = 65536;

// The variable's value; nothing when it is unset or empty.
std::optional<std::string_view> setting(const SettingLookup& lookup, const char* name) {
    // The view returned below points into the string `lookup` returned, so that string must
    // outlive its use; options that keep a value copy it.
    const char* const value = lookup(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

// True also when the variable is unset; false means a bad value, with `options` left as it was.
bool read_max_clients(const SettingLookup& lookup, WSServerOptions& options, std::string* problem) {
    const auto text = setting(lookup, "VISICAM_MAX_CLIENTS");
    if (!text) return true;
    int value = 0;
    // from_chars stops at the first character that is no digit, so "64x" yields 64 with `end`
    // before the x; comparing `end` refuses it. A number too large for int sets `error`, and "-5"
    // parses but falls below 1.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value < 1 || value > kMostClients) {
        return fail(problem, "VISICAM_MAX_CLIENTS: '" + std::string(*text) + "' is not a whole number from 1 to " +
                                 std::to_string(kMostClients));
    }
    options.max_clients = value;
    return true;
}

bool read_bind(const SettingLookup& lookup, WSServerOptions& options, std::string* problem) {
    const auto text = setting(lookup, "VISICAM_BIND");
    if (!text) return true;
    const std::string address(*text);
    // An address literal, not a name: the server must not depend on name resolution to start.
    GInetAddress* const parsed = g_inet_address_new_from_string(address.c_str());
    // The parsed object serves only as the check: the options keep the text, and the reference is
    // released at once.
    if (parsed == nullptr) return fail(problem, "VISICAM_BIND: '" + address + "' is not an IPv4 or IPv6 address");
    g_object_unref(parsed);
    options.bind_address = address;
    return true;
}

// A bad value does not stop the start: each mode serves every client, only the timing differs.
void read_send_mode(const SettingLookup& lookup, WSServerOptions& options, std::string* notices) {
    const auto text = setting(lookup, "VISICAM_SEND");
    if (!text || *text == "paced") return;
    if (*text == "prompt") {
        options.send_mode = SendMode::prompt;
        return;
    }
    if (notices != nullptr) {
        *notices +=
            "[ERROR] VISICAM_SEND: '" + outside_text::one_line(*text) + "' is neither paced nor prompt; using paced\n";
    }
}

}  // namespace

std::optional<WSServerOptions> server_options_from(const SettingLookup& lookup, std::string* problem,
                                                   std::string* notices) {
    WSServerOptions options;
    // Read first, so its notice is given even when a later value ends the run.
    read_send_mode(lookup, options, notices);
    // A refused address leaves the client limit unread, so `problem` describes one variable.
    if (!read_bind(lookup, options, problem) || !read_max_clients(lookup, options, problem)) return std::nullopt;
    if (const auto path = setting(lookup, "VISICAM_HTPASSWD")) options.htpasswd_path = *path;
    const auto certificate = setting(lookup, "VISICAM_TLS_CERT");
    const auto key = setting(lookup, "VISICAM_TLS_KEY");
    // An empty variable counts as unset, so a certificate path with an empty key path is refused
    // too.
    if (certificate.has_value() != key.has_value()) {
        fail(problem, std::string(certificate ? "VISICAM_TLS_CERT is set without VISICAM_TLS_KEY"
                                              : "VISICAM_TLS_KEY is set without VISICAM_TLS_CERT"));
        return std::nullopt;
    }
    // Past the check above both are set or neither, so `key` has a value here.
    if (certificate) {
        options.tls_certificate_path = *certificate;
        options.tls_key_path = *key;
    }
    if (const auto list = setting(lookup, "VISICAM_ALLOWED_ORIGINS")) {
        std::string why;
        auto origins = OriginPolicy::parse(*list, &why);
        if (!origins) {
            fail(problem, "VISICAM_ALLOWED_ORIGINS: " + why);
            return std::nullopt;
        }
        options.origins = std::move(*origins);
    }
    return options;
}
