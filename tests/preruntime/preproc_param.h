// The per-call parameter record as the application fills it: every setting at its not-given
// value (all bits set), with only the input address given.
#pragma once

#include <cstdint>
#include <cstring>

#include "apps/PreRuntimeHalvar.h"

namespace preruntime_test {

inline s_preproc_param_t param_for(uint64_t input_address) {
    s_preproc_param_t param;
    std::memset(&param, 0xFF, sizeof param);
    param.input_address = input_address;
    return param;
}

}  // namespace preruntime_test
