#include "platform/simaccel/sim_accel.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "apps/tarvoai_driver.h"

namespace sim {
namespace {

// The accelerator's reserved memory area, reserved once per process and committed lazily.
struct Area {
    uint64_t address = 0x180000000ULL;
    uint64_t size = 0x20000000ULL;
    uint8_t* memory = nullptr;

    Area() {
        if (const char* env = std::getenv("VISICAM_SIM_AREA")) {
            uint64_t a = 0, s = 0;
            if (std::sscanf(env, "%" SCNx64 ",%" SCNx64, &a, &s) == 2 && a != 0 && s != 0) {
                address = a;
                size = s;
            }
        }
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
};

Area& area() {
    static Area a;
    return a;
}

class Accelerator final : public SimDevice {
public:
    int ioctl(unsigned long request, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        switch (request) {
        case TARVOAI_GET_MEMORY_AREA: {
            auto* out = static_cast<tarvoai_data*>(arg);
            out->address = area().address;
            out->size = area().size;
            return 0;
        }
        case TARVOAI_SET_MAX_FREQ: {
            const uint32_t factor = *static_cast<const uint32_t*>(arg);
            if (factor == 0 || sim::fault("freq")) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
        }
    }
};

}  // namespace

std::shared_ptr<SimDevice> open_accelerator() {
    if (!area().memory) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::make_shared<Accelerator>();
}

}  // namespace sim
