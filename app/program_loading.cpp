#include "app/program_loading.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "app/accelerator_region.h"
#include "app/app_state.h"
#include "app/config.h"

namespace {

constexpr uint32_t kPlaceItYourself = 0xFFFFFFFFu;

// The first range of the map at map_path that the loader would put outside a pre-processing area
// of area_size bytes, as its refusal line. The map is read by the loader's own reader, so that
// what is checked is exactly what Load places; a map that cannot be opened is left to Load to
// report.
std::optional<std::string> range_outside_area(const std::string& map_path, uint64_t area_size) {
    if (!std::ifstream(map_path)) return std::nullopt;
    PreRuntime reader;
    reader.ReadAddrmapTxt(map_path);
    const std::vector<MapRange> ranges = {
        {"data_in", reader.data_in.address, reader.data_in.size},
        {"data_out", reader.data_out.address, reader.data_out.size},
        {"work", reader.work.address, reader.work.size},
        {"data", reader.data.address, reader.data.size},
        {"tarvo_config", reader.tarvo_config.address, reader.tarvo_config.size},
        {"aimac_desc", reader.aimac_desc.address, reader.aimac_desc.size},
        {"tarvo_param", reader.tarvo_param.address, reader.tarvo_param.size},
        {"weight", reader.weight.address, reader.weight.size},
        {"aimac_param_cmd", reader.aimac_param_cmd.address, reader.aimac_param_cmd.size},
        {"aimac_param_desc", reader.aimac_param_desc.address, reader.aimac_param_desc.size},
        {"aimac_cmd", reader.aimac_cmd.address, reader.aimac_cmd.size},
        {"tarvo_desc", reader.tarvo_desc.address, reader.tarvo_desc.size},
    };
    return map_range_refusal(map_path, ranges, reader.data_in.address, area_size);
}

}  // namespace

std::optional<uint64_t> fitting_preprocess_area(uint64_t region_size) {
    const std::string map_path = pre_dir + "/addr_map.txt";
    const uint64_t size = preprocess_area_size(map_path);
    std::optional<std::string> refusal = preprocess_area_refusal(map_path, size, region_size);
    if (!refusal) refusal = range_outside_area(map_path, size);
    if (refusal) {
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
