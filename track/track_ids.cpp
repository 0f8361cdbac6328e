/*
 * Makes ids from a start second fixed at construction, a counter raised before use and a suffix
 * drawn anew for each call.
 */
#include "track/track_ids.h"

#include <chrono>
#include <cstdio>

namespace track {

TrackIdSource::TrackIdSource(std::int64_t start_unix_s, std::uint64_t seed)
    : start_unix_s_(start_unix_s), random_(seed) {}

TrackIdSource TrackIdSource::from_clock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::random_device device;
    const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return TrackIdSource(std::chrono::duration_cast<std::chrono::seconds>(now).count(), seed);
}

std::string TrackIdSource::next() {
    ++counter_;
    const unsigned suffix = static_cast<unsigned>(random_() & 0xFFFFFFu);
    char text[64];
    // The longest text is 20 + 1 + 20 + 1 + 6 = 48 characters, so 64 bytes hold it with the
    // terminator.
    std::snprintf(text, sizeof text, "%lld.%llu-%06x", static_cast<long long>(start_unix_s_),
                  static_cast<unsigned long long>(counter_), suffix);
    return text;
}

}  // namespace track
