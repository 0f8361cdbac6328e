/*
 * Checks the parameters of an event list query one by one and stops at the first bad one,
 * returning its message in place of the query. A name given twice keeps its last value.
 */
#include "events/event_query.h"

#include <charconv>
#include <cmath>

namespace events {
namespace {

template <class T>
std::optional<T> number(const std::string& text) {
    T v{};
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character it cannot use, so p != end refuses text such as
    // "50x".
    if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars accepts "nan" and "inf"; an ordered comparison with NaN is false, so it would
        // pass the order check in parse_event_query.
        if (!std::isfinite(v)) return std::nullopt;
    }
    return v;
}

}  // namespace

std::variant<EventQuery, std::string> parse_event_query(
    const std::vector<std::pair<std::string, std::string>>& params) {
    EventQuery q;
    for (const auto& [name, value] : params) {
        if (name == "label") {
            if (value.empty()) return std::string("label is empty");
            q.label = value;
        } else if (name == "after" || name == "before") {
            const auto t = number<double>(value);
            if (!t) return name + "='" + value + "' is not a time in Unix seconds";
            (name == "after" ? q.after : q.before) = *t;
        } else if (name == "limit") {
            const auto n = number<long long>(value);
            if (!n || *n < 1 || *n > kMaxQueryLimit) {
                return "limit='" + value + "' is not a whole number from 1 to " + std::to_string(kMaxQueryLimit);
            }
            q.limit = static_cast<int>(*n);
        } else {
            return "unknown parameter '" + name + "' (known: label, after, before, limit)";
        }
    }
    // Equal times are refused too, since no start lies strictly between them.
    if (q.after && q.before && *q.after >= *q.before) return std::string("after must be earlier than before");
    return q;
}

}  // namespace events
