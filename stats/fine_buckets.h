#pragma once
// Log-linear buckets over nanoseconds for the window percentiles: eight buckets per doubling
// (each at most 12.5 % wide), exact below 8 ns, the last bucket open-ended (from about 275 s).
// Pure integer arithmetic, so placing a sample costs a few instructions.

#include <bit>
#include <cstdint>

namespace stats {

inline constexpr int kFineSubBits = 3;
inline constexpr int kFineSub = 1 << kFineSubBits;
inline constexpr int kFineBucketCount = kFineSub + 35 * kFineSub;

constexpr int fine_bucket(std::uint64_t ns) {
    if (ns < kFineSub) return static_cast<int>(ns);
    const int exponent = std::bit_width(ns) - 1;  // >= kFineSubBits
    const int shift = exponent - kFineSubBits;
    const int mantissa = static_cast<int>((ns >> shift) & (kFineSub - 1));
    const int index = kFineSub + shift * kFineSub + mantissa;
    return index < kFineBucketCount ? index : kFineBucketCount - 1;
}

// Smallest value of bucket `index` (0 <= index <= kFineBucketCount); index kFineBucketCount
// gives the upper end of the last bucket.
constexpr std::uint64_t fine_lower(int index) {
    if (index < kFineSub) return static_cast<std::uint64_t>(index);
    const int k = index - kFineSub;
    return static_cast<std::uint64_t>(kFineSub + k % kFineSub) << (k / kFineSub);
}

}  // namespace stats
