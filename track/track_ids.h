// Track identifiers: "<start>.<n>-<suffix>", e.g. "1734420000.3-ab12cd": the tracker's start time
// in Unix seconds, a counter from 1 and six random hex digits. Two runs of one camera differ in
// the start time (or, when restarted within the same second, in the suffixes), so ids stay unique
// for the camera across restarts. Not thread-safe: one per tracker.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace track {

class TrackIdSource {
public:
    // Deterministic for a given start time and seed (tests); from_clock() for the application.
    TrackIdSource(std::int64_t start_unix_s, std::uint64_t seed);

    // The wall clock's current second and a seed from std::random_device.
    static TrackIdSource from_clock();

    std::string next();

private:
    std::int64_t start_unix_s_;
    std::uint64_t counter_ = 0;
    std::mt19937_64 random_;
};

}  // namespace track
