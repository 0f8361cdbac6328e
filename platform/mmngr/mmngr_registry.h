// Simulated board only: resolves a physical address or a dma-buf descriptor of a contiguous
// allocation to its CPU mapping, so that the simulated accelerator and cameras can reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mmngr_sim {

// A live allocation. Holding the shared pointer keeps the mapping valid even if it is freed.
struct Mapping {
    uint32_t phys = 0;
    size_t size = 0;
    uint8_t* cpu = nullptr;
    int memfd = -1;
    ~Mapping();
};

// The allocation that covers [phys, phys + length), or null.
std::shared_ptr<Mapping> by_phys(uint64_t phys, size_t length);
// The allocation a dma-buf descriptor (or any duplicate of it) refers to, or null.
std::shared_ptr<Mapping> by_dmabuf(int fd);
// How many allocations are live.
size_t live_count();

// The physical addresses handed out: [kPoolBase, kPoolBase + kPoolSize).
inline constexpr uint32_t kPoolBase = 0x40000000;
inline constexpr uint32_t kPoolSize = 0x80000000;

}  // namespace mmngr_sim
