#pragma once
// The plain transcription of the post-processing rules built at the compiler's fastest settings
// for it (see CMakeLists.txt): the yardstick the optimised decoding is measured against.

#include "postproc/synthetic_frames.h"

namespace fastest_reference {

// One frame through get_result, DFL_Proc and R_Post_Proc of that build, on buffers of its own.
// Returns get_result's status.
int decode_frame(synthetic::fake_model& model);

}  // namespace fastest_reference
