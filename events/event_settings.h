// The event settings from the environment, checked once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace events {

struct EventSettings {
    std::string dir = "events";           // VISICAM_EVENTS_DIR
    std::uint64_t max_bytes = 268435456;  // VISICAM_EVENTS_MAX_BYTES: database + snapshots
    double days = 10;                     // VISICAM_EVENTS_DAYS: ended events kept this long
    double timeout_s = 2;                 // VISICAM_EVENT_TIMEOUT: unseen this long ends an event
};

// Reads the four settings through `lookup` (std::getenv in the application; nullptr = unset).
// Returns the settings, or one line naming the variable, its value and what it must be.
using Lookup = std::function<const char*(const char*)>;
std::variant<EventSettings, std::string> event_settings(const Lookup& lookup);

}  // namespace events
