#pragma once
// A steady clock the test moves by hand, for registries whose figures depend on time. Atomic,
// so a server thread may read it while the test moves it.

#include <atomic>
#include <cstdint>

#include "stats/registry.h"

namespace stats_test {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;

struct FakeClock {
    std::atomic<std::int64_t> ns{1000 * kSecond};  // second 1000, on a whole second
    stats::Registry::Clock reader() {
        return [this] { return ns.load(); };
    }
};

}  // namespace stats_test
