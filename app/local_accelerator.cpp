// app_visicam_local's use of the accelerator: alone, with no daemon and no turns.
#include "app/accelerator_access.h"
#include "app/startup.h"

std::optional<AcceleratorPlacement> place_accelerator_memory(int fd, int tarvo_max_freq) {
    const uint64_t runtime_address = init_tarvoai(fd, tarvo_max_freq);
    if (runtime_address == 0) return std::nullopt;
    return AcceleratorPlacement{runtime_address, std::nullopt};
}

AcceleratorTurn::AcceleratorTurn() = default;

void AcceleratorTurn::release() {
    held_ = false;
}

FrameAccess prepare_accelerator_for_frame() {
    return FrameAccess::kRun;
}

void after_preprocessing(const void*, unsigned int) {}
