#pragma once
// Which web pages may use the streaming port from a browser. A WebSocket upgrade is accepted
// from the page's own origin (the Origin header's scheme, host and port are the connection's
// scheme and its Host header), without an Origin header (clients that are not browsers), or
// from a listed origin; the HTTP API tells browsers that a listed origin may read its answers
// (CORS), echoing that origin, never "*".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OriginPolicy {
public:
    // Nothing listed: only the page's own origin.
    OriginPolicy() = default;
    // VISICAM_ALLOWED_ORIGINS: origins separated by commas, each "scheme://host[:port]" (http
    // or https, no path), "null" (what a page opened from a file sends), or "*" for any origin.
    // Nothing, with a one-line `problem`, for an entry that is none of these.
    static std::optional<OriginPolicy> parse(std::string_view list, std::string* problem);

    // An upgrade request with `origin` ("" when the request has none) and `host` (its Host
    // header) on a connection with TLS or without.
    bool upgradeAllowed(std::string_view origin, std::string_view host, bool tls) const;
    // The access-control-allow-origin value for an API request with `origin`: the origin itself
    // when it is listed (or anything is), otherwise nothing.
    std::optional<std::string> corsOrigin(std::string_view origin) const;

private:
    struct Origin {
        std::string scheme;
        std::string host;
        int port = 0;
        bool operator==(const Origin&) const = default;
    };
    // "scheme://host[:port]" with scheme http or https, host in lower case, port made explicit.
    static std::optional<Origin> parseOrigin(std::string_view text);
    bool listed(std::string_view origin) const;

    bool any = false;
    bool null_allowed = false;
    std::vector<Origin> origins;
};
