#pragma once
// Lock-free figures over the last minute, for stats::Registry.
//
// Time is cut into whole seconds of the steady clock. A window word holds one second's count:
// the second's number (its low 32 bits) in the upper half, the count in the lower half. Adding
// to a word that still holds an older second starts it afresh, so a ring of kWindowSeconds
// words always holds the last minute and never needs clearing. Readers take the words whose
// second lies in the window. Every member is an atomic: any thread may add, any may read; none
// of it allocates.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "stats/fine_buckets.h"

namespace stats {

// The window: the kWindowSeconds whole seconds before the current one.
inline constexpr int kWindowSeconds = 60;
inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The Prometheus histogram's upper bounds, in seconds (then +Inf).
inline constexpr std::array<double, 14> kBucketBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The second number of a steady-clock time (negative times count as second 0).
constexpr std::uint32_t second_of(std::int64_t ns) {
    return ns < 0 ? 0u : static_cast<std::uint32_t>(ns / kNanosPerSecond);
}

// Adds `n` to `word` for `second`. A word that already counts a later second (a thread that
// read the clock before a long pause) is left alone: the sample misses the window only.
void add_to_second(std::atomic<std::uint64_t>& word, std::uint32_t second, std::uint64_t n);
// The count `word` holds for `second`, 0 when it holds another second.
constexpr std::uint64_t count_for(std::uint64_t word, std::uint32_t second) {
    return static_cast<std::uint32_t>(word >> 32) == second ? (word & 0xffff'ffffu) : 0;
}

// A counter: its total since start and its count per second over the window.
class WindowedCounter {
public:
    void add(std::uint64_t n, std::int64_t now_ns);
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    // Counts of the window's seconds, oldest first, for the current time `now_ns`.
    std::array<std::uint64_t, kWindowSeconds> per_second(std::int64_t now_ns) const;

private:
    std::atomic<std::uint64_t> total_{0};
    std::array<std::atomic<std::uint64_t>, kWindowSeconds> seconds_{};
};

// The window's samples of one time, merged or per second; counts per fine bucket.
using FineCounts = std::array<std::uint64_t, kFineBucketCount>;
// The value (seconds) below which a fraction `q` of the samples lie, interpolated within its
// bucket; NaN without samples.
double fine_quantile(const FineCounts& counts, double q);

// Durations: a Prometheus histogram since start (kBucketBounds) and fine buckets per second
// over the window. About 140 KiB, so registries live on the heap or as globals.
class WindowedTimes {
public:
    // A negative duration (clocks that went backwards) counts as 0.
    void record(std::int64_t duration_ns, std::int64_t now_ns);

    struct Totals {
        std::array<std::uint64_t, kBucketBounds.size() + 1> buckets{};  // not cumulative; last: +Inf
        std::uint64_t count = 0;                                        // the buckets' sum
        double sum_seconds = 0;
    };
    Totals totals() const;
    // Fine-bucket counts of each second of the window, oldest first.
    void window(std::int64_t now_ns, std::array<FineCounts, kWindowSeconds>& out) const;

private:
    std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sum_ns_{0};
    std::array<std::array<std::atomic<std::uint64_t>, kFineBucketCount>, kWindowSeconds> seconds_{};
};

}  // namespace stats
