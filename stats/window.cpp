/*
 * Counts events and durations in per-second ring words and reads them back for the seconds before
 * the current one. Writers go through add_to_second, which updates one word by compare-and-swap;
 * readers load word by word, and count_for turns a word tagged with another second into 0. Tag and
 * count share one atomic word, so relaxed ordering is enough. Callers pass the time in, and
 * writers and readers must use the same clock.
 */
#include "stats/window.h"

#include <algorithm>
#include <cmath>

namespace stats {

namespace {

// The window's first second for the current time: the kWindowSeconds whole seconds before the
// current one (second numbers wrap modulo 2^32 like the words' tags).
std::uint32_t first_second(std::int64_t now_ns) {
    // At 100 s this gives 40, so the window is seconds 40 to 99; second 100 is left out because it
    // is still filling.
    return second_of(now_ns) - static_cast<std::uint32_t>(kWindowSeconds);
}

std::size_t slot_of(std::uint32_t second) {
    return second % kWindowSeconds;
}

}  // namespace

// The count for one second must stay below 2^32, since a carry would run into the tag in the upper
// half.
void add_to_second(std::atomic<std::uint64_t>& word, std::uint32_t second, std::uint64_t n) {
    std::uint64_t old = word.load(std::memory_order_relaxed);
    for (;;) {
        const auto tag = static_cast<std::uint32_t>(old >> 32);
        std::uint64_t next = 0;
        // The signed difference orders tags across the wrap: tag 5 against second 4294967290 gives
        // 11, so the word is newer and stays. The test for 0 keeps an unused word, whose tag is 0,
        // from looking newer once second numbers pass 2^31.
        if (tag == second) {
            next = old + n;
        } else if (static_cast<std::int32_t>(tag - second) > 0 && old != 0) {
            return;
        } else {
            next = (static_cast<std::uint64_t>(second) << 32) | n;
        }
        // A failed exchange reloads old, so each round compares the tags afresh.
        if (word.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
    }
}

void WindowedCounter::add(std::uint64_t n, std::int64_t now_ns) {
    total_.fetch_add(n, std::memory_order_relaxed);
    const std::uint32_t second = second_of(now_ns);
    add_to_second(seconds_[slot_of(second)], second, n);
}

std::array<std::uint64_t, kWindowSeconds> WindowedCounter::per_second(std::int64_t now_ns) const {
    std::array<std::uint64_t, kWindowSeconds> counts{};
    const std::uint32_t first = first_second(now_ns);
    for (int i = 0; i < kWindowSeconds; ++i) {
        const std::uint32_t second = first + static_cast<std::uint32_t>(i);
        counts[i] = count_for(seconds_[slot_of(second)].load(std::memory_order_relaxed), second);
    }
    return counts;
}

double fine_quantile(const FineCounts& counts, double q) {
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) total += c;
    if (total == 0) return std::nan("");
    // The rank of the wanted sample, then linear interpolation across its bucket's width.
    const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
    double below = 0;
    for (int i = 0; i < kFineBucketCount; ++i) {
        const auto in_bucket = static_cast<double>(counts[i]);
        // Skipping empty buckets avoids dividing by zero below and makes q = 0 give the lower edge
        // of the first bucket with samples.
        if (in_bucket == 0) continue;
        // With 4 samples in a single bucket and q = 0.5, rank is 2 and fraction 0.5, the middle of
        // that bucket.
        if (below + in_bucket >= rank) {
            const auto lower = static_cast<double>(fine_lower(i));
            const auto upper = static_cast<double>(fine_lower(i + 1));
            const double fraction = (rank - below) / in_bucket;
            return (lower + fraction * (upper - lower)) / static_cast<double>(kNanosPerSecond);
        }
        below += in_bucket;
    }
    // Reached when no bucket met the rank, for instance because rounding of huge counts left the
    // sum short.
    return static_cast<double>(fine_lower(kFineBucketCount)) / static_cast<double>(kNanosPerSecond);
}

void WindowedTimes::record(std::int64_t duration_ns, std::int64_t now_ns) {
    const std::uint64_t ns = duration_ns < 0 ? 0 : static_cast<std::uint64_t>(duration_ns);
    const double seconds = static_cast<double>(ns) / static_cast<double>(kNanosPerSecond);
    // Upper bounds are inclusive: 5 ms finds index 3 (0.005), while 12 s finds the end, index 14,
    // which is the +Inf bucket.
    const auto bound = std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), seconds);
    buckets_[static_cast<std::size_t>(bound - kBucketBounds.begin())].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
    const std::uint32_t second = second_of(now_ns);
    add_to_second(seconds_[slot_of(second)][static_cast<std::size_t>(fine_bucket(ns))], second, 1);
}

WindowedTimes::Totals WindowedTimes::totals() const {
    Totals totals;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        totals.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
        // Summing the values just loaded keeps count equal to the buckets even while record runs;
        // sum_seconds is read separately and may differ by samples in flight.
        totals.count += totals.buckets[i];
    }
    totals.sum_seconds =
        static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / static_cast<double>(kNanosPerSecond);
    return totals;
}

void WindowedTimes::window(std::int64_t now_ns, std::array<FineCounts, kWindowSeconds>& out) const {
    const std::uint32_t first = first_second(now_ns);
    for (int i = 0; i < kWindowSeconds; ++i) {
        const std::uint32_t second = first + static_cast<std::uint32_t>(i);
        const auto& words = seconds_[slot_of(second)];
        for (int b = 0; b < kFineBucketCount; ++b) {
            // Each cell is assigned, so out needs no clearing between calls.
            out[i][b] = count_for(words[b].load(std::memory_order_relaxed), second);
        }
    }
}

}  // namespace stats
