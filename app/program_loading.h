// Loading the pre-processing program and the model into accelerator memory; shared by start-up
// and by a move into a daemon region. Callers hold an AcceleratorTurn around both loads.
#pragma once

#include <cstdint>
#include <optional>

#include "app/accelerator_access.h"

// The pre-processing area that the bundle's address map (pre_dir/addr_map.txt) asks for, when it
// fits a region of region_size bytes and every range of the map lies inside that area; otherwise
// nothing, after one line on standard error naming the map and the sizes (accelerator_region.h):
// start-up must end rather than place the program in memory outside the region.
std::optional<uint64_t> fitting_preprocess_area(uint64_t region_size);

// The pre-processing bundle of pre_dir at `placement`: the 64-bit form with the daemon's address,
// or the 32-bit form with "place it yourself" (0xFFFFFFFF, mode 0). PreRuntime::Load's result:
// greater than 0 is a failure.
int load_preprocess_bundle(const AcceleratorPlacement& placement);

// The model of model_dir at runtime_address. False on failure; an error the runtime raised is
// printed as "[ERROR] <what>".
bool load_model(uint64_t runtime_address);
