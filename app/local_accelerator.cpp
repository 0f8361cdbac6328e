// app_visicam_local's use of the accelerator: alone, with no daemon and no turns.
#include "app/accelerator_access.h"
#include "app/program_loading.h"
#include "app/startup.h"

// The program's region is the whole memory area: the model at its start, the pre-processing
// program at its top (the runtime places it there itself), so the area must hold that program.
std::optional<AcceleratorPlacement> place_accelerator_memory(int fd, int tarvo_max_freq) {
    const tarvoai_data area = init_tarvoai(fd, tarvo_max_freq);
    if (area.address == 0 || !fitting_preprocess_area(area.size)) return std::nullopt;
    return AcceleratorPlacement{area.address, std::nullopt};
}

AcceleratorTurn::AcceleratorTurn() = default;

void AcceleratorTurn::release() {
    held_ = false;
}

FrameAccess prepare_accelerator_for_frame() {
    return FrameAccess::kRun;
}

void after_preprocessing(const void*, unsigned int) {}
