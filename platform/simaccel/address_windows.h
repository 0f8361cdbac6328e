// The accelerator's address windows, set by TARVOAI_SET_ADRCONV and applied when a run starts.
// Mode 0 is the model window (it also drops the input-image window, which always follows it);
// mode 1 is the input-image window.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/tarvoai_driver.h"

namespace sim {

struct Window {
    uint64_t origin = 0;  // first accelerator address of the window
    uint64_t size = 0;
    uint64_t target = 0;  // where the window's first address lands in memory
};

class AddressWindows {
public:
    // Records a window; returns 0 or the errno value of the refusal (EINVAL for a bad mode,
    // empty or wrapping window, EFAULT for a model window that leaves the memory area).
    int set(const tarvoai_adrconv& request);

    bool has_model_window() const { return model_.has_value(); }
    const std::optional<Window>& model() const { return model_; }
    const std::optional<Window>& input() const { return input_; }

    // The memory address of [address, address + size) through the window that holds it entirely.
    std::optional<uint64_t> translate(uint64_t address, uint64_t size) const;
    // True when memory [address, address + size) is reachable through one window.
    bool reaches(uint64_t address, uint64_t size) const;

private:
    std::optional<Window> model_;
    std::optional<Window> input_;
};

}  // namespace sim
