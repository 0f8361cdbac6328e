/*
 * Builds the settings from defaults and overrides: a variable that is set must parse as a whole
 * before it replaces its default, and the first bad value ends the reading with an error text
 * instead of settings.
 */
#include "events/event_settings.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace events {
namespace {

// Parsing must end at the last character, so "10d" is refused because it stops at the d. The
// finite check is needed because from_chars also accepts "inf".
std::optional<double> positive_number(const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

// The unsigned type makes from_chars refuse a minus sign, and a value beyond 64 bits comes back as
// an error instead of wrapping.
std::optional<std::uint64_t> positive_integer(const std::string& text) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end || v == 0) return std::nullopt;
    return v;
}

std::string bad(const char* name, const std::string& value, const char* what) {
    return std::string(name) + "='" + value + "' is not " + what;
}

}  // namespace

std::variant<EventSettings, std::string> event_settings(const Lookup& lookup) {
    EventSettings s;
    if (const char* v = lookup("VISICAM_EVENTS_DIR")) {
        if (*v == '\0') return std::string("VISICAM_EVENTS_DIR is empty: name a directory or leave it unset");
        s.dir = v;
    }
    if (const char* v = lookup("VISICAM_EVENTS_MAX_BYTES")) {
        const auto n = positive_integer(v);
        if (!n) return bad("VISICAM_EVENTS_MAX_BYTES", v, "a whole number of bytes above 0");
        s.max_bytes = *n;
    }
    if (const char* v = lookup("VISICAM_EVENTS_DAYS")) {
        const auto n = positive_number(v);
        if (!n) return bad("VISICAM_EVENTS_DAYS", v, "a number of days above 0");
        s.days = *n;
    }
    if (const char* v = lookup("VISICAM_EVENT_TIMEOUT")) {
        const auto n = positive_number(v);
        // The order matters: n is dereferenced only once it is known to hold a value. 3600 itself
        // passes.
        if (!n || *n > 3600) return bad("VISICAM_EVENT_TIMEOUT", v, "a number of seconds above 0 and at most 3600");
        s.timeout_s = *n;
    }
    return s;
}

}  // namespace events
