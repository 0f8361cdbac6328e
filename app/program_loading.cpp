#include "app/program_loading.h"

#include <cstdio>
#include <exception>

#include "app/accelerator_region.h"
#include "app/app_state.h"
#include "app/config.h"

namespace {

constexpr uint32_t kPlaceItYourself = 0xFFFFFFFFu;

}  // namespace

std::optional<uint64_t> fitting_preprocess_area(uint64_t region_size) {
    const std::string map_path = pre_dir + "/addr_map.txt";
    const uint64_t size = preprocess_area_size(map_path);
    if (const std::optional<std::string> refusal = preprocess_area_refusal(map_path, size, region_size)) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return std::nullopt;
    }
    return size;
}

int load_preprocess_bundle(const AcceleratorPlacement& placement) {
    if (!placement.preruntime_address) return preruntime.Load(pre_dir, kPlaceItYourself, static_cast<unsigned char>(0));
    return preruntime.Load(pre_dir, static_cast<unsigned long>(*placement.preruntime_address));
}

bool load_model(uint64_t runtime_address) {
    try {
        return runtime.LoadModel(model_dir, runtime_address);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] %s\n", error.what());
        return false;
    }
}
