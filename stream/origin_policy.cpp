/*
 * Decides which web origins may open a WebSocket or read responses across origins. parse turns a
 * comma-separated list into a policy, and parseOrigin reduces both listed and requested origins to
 * scheme, lower-case host and port, so that different spellings compare equal. upgradeAllowed and
 * corsOrigin both build on listed, but only the former also admits the server's own origin.
 */
#include "stream/origin_policy.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed parse never reaches
// g_uri_unref.
struct UnrefUri {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<OriginPolicy::Origin> OriginPolicy::parseOrigin(std::string_view text) {
    const std::string whole(text);
    const std::unique_ptr<GUri, UnrefUri> uri(g_uri_parse(whole.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return std::nullopt;
    const std::string scheme = g_uri_get_scheme(uri.get());  // GLib gives it in lower case
    const char* const host = g_uri_get_host(uri.get());
    const std::string_view path = g_uri_get_path(uri.get());
    if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0' ||
        g_uri_get_userinfo(uri.get()) != nullptr || (!path.empty() && path != "/") ||
        g_uri_get_query(uri.get()) != nullptr || g_uri_get_fragment(uri.get()) != nullptr) {
        return std::nullopt;
    }
    // GLib returns -1 when the text names no port; the scheme's default then takes its place.
    const int port = g_uri_get_port(uri.get());
    char* const lower = g_ascii_strdown(host, -1);
    Origin origin{scheme, lower, port > 0 ? port : (scheme == "https" ? 443 : 80)};
    g_free(lower);
    return origin;
}

// An empty list is valid and adds nothing to the policy. A trailing comma is harmless, but an
// empty entry between two commas is an error.
std::optional<OriginPolicy> OriginPolicy::parse(std::string_view list, std::string* problem) {
    OriginPolicy policy;
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        const std::string_view entry = trimmed(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (entry == "*") {
            // The loop goes on after "*", so a bad entry later in the list is still reported.
            policy.any = true;
        } else if (entry == "null") {
            policy.null_allowed = true;
        } else if (const auto origin = parseOrigin(entry)) {
            policy.origins.push_back(*origin);
        } else {
            if (problem != nullptr) {
                *problem = "'" + std::string(entry) + "' is not an origin (scheme://host[:port] with http or https), " +
                           "null or *";
            }
            return std::nullopt;
        }
    }
    return policy;
}

bool OriginPolicy::listed(std::string_view origin) const {
    if (any) return true;
    // Browsers send the word "null" for opaque origins such as sandboxed frames. It is no URI, so
    // it has to be handled before parseOrigin.
    if (origin == "null") return null_allowed;
    const auto parsed = parseOrigin(origin);
    return parsed && std::find(origins.begin(), origins.end(), *parsed) != origins.end();
}

bool OriginPolicy::upgradeAllowed(std::string_view origin, std::string_view host, bool tls) const {
    if (origin.empty()) return true;  // not a browser: the Origin header guards browsers' users only
    if (listed(origin)) return true;
    const std::string scheme = tls ? "https" : "http";
    const auto own = parseOrigin(scheme + "://" + std::string(host));
    const auto requested = parseOrigin(origin);
    return own && requested && *own == *requested;
}

std::optional<std::string> OriginPolicy::corsOrigin(std::string_view origin) const {
    if (origin.empty() || !listed(origin)) return std::nullopt;
    // Returns the request's own text, not "*" or the normalised form, because browsers compare the
    // allowed origin with theirs character by character.
    return std::string(origin);
}
