/*
 * Keeps up to two address windows, each mapping a range of accelerator addresses to memory. set()
 * checks a request before storing it, translate() maps a compiled address to memory, and reaches()
 * asks the reverse question about a memory address.
 */
#include "platform/simaccel/address_windows.h"

#include <cerrno>

#include "platform/simaccel/sim_memory.h"

namespace sim {
namespace {

constexpr uint64_t kAddressLimit = 1ULL << 48;  // physical addresses have at most 48 bits

bool holds(uint64_t first, uint64_t length, uint64_t address, uint64_t size) {
    // size <= length comes before the subtraction, which would otherwise wrap. With length 0x1000
    // and size 0x200, the last offset that fits is 0xE00.
    return address >= first && size <= length && address - first <= length - size;
}

}  // namespace

int AddressWindows::set(const tarvoai_adrconv& request) {
    const Window window{request.org_address, request.size, request.conv_address};
    if (window.size == 0 || window.origin + window.size > (1ULL << 32)) return EINVAL;
    if (window.target >= kAddressLimit || window.size > kAddressLimit - window.target) return EINVAL;
    switch (request.mode) {
        case 0:
            if (!in_area(window.target, window.size)) return EFAULT;
            model_ = window;
            input_.reset();
            return 0;
        case 1:
            input_ = window;
            return 0;
        default:
            return EINVAL;
    }
}

// A window with origin 0x1000 and target 0x50000000 turns 0x1200 into 0x50000200. The model window
// wins where both hold the range.
std::optional<uint64_t> AddressWindows::translate(uint64_t address, uint64_t size) const {
    for (const auto* window : {&model_, &input_})
        if (*window && holds((*window)->origin, (*window)->size, address, size))
            return (*window)->target + (address - (*window)->origin);
    return std::nullopt;
}

bool AddressWindows::reaches(uint64_t address, uint64_t size) const {
    for (const auto* window : {&model_, &input_})
        if (*window && holds((*window)->target, (*window)->size, address, size)) return true;
    return false;
}

}  // namespace sim
