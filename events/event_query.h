// The event list query of the HTTP API: its parameters, checked.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace events {

struct EventQuery {
    std::optional<std::string> label;
    std::optional<double> after;   // events that started after this Unix time
    std::optional<double> before;  // ... and before this one
    int limit = 50;                // 1 .. 1000, newest first
};

inline constexpr int kMaxQueryLimit = 1000;

// Parameters as the URL's query gives them (name, decoded value). Known names: label, after,
// before, limit. Returns the query, or one line saying what is wrong (unknown name, a number that
// is not one, a limit outside 1..1000, after not before before).
std::variant<EventQuery, std::string> parse_event_query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace events
