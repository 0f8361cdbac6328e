#include "app/program_loading.h"

#include <cstdio>
#include <exception>

#include "app/app_state.h"

namespace {

constexpr uint32_t kPlaceItYourself = 0xFFFFFFFFu;

}  // namespace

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
